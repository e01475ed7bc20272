// The index of the names in every user's tree (table file_names), for the
// name search: one row per file and folder with what a listing shows of
// it. It follows the reports of the file routes and WebDAV as a
// StoreObserver, and reconciles itself with each walk of a whole tree, so
// changes made behind the server's back are found at the next scan.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/error.h"
#include "internal/file/store_observer.h"
#include "internal/meta/db.h"
#include "internal/storage/storage.h"

namespace orventa::file {

// One name found: its path (cleaned, "/"-separated) and what the file
// system reported when it was indexed.
struct NameHit {
  std::string Path;
  storage::FileInfo Info;
};

class NameIndex final : public StoreObserver {
 public:
  NameIndex(meta::DB& db, storage::StorageBackend& store) : db_(db), store_(store) {}

  // The files and folders strictly below folder (cleaned; "" for the whole
  // tree) whose name holds query, letter case aside (FoldCase, kNames), the most
  // recently modified first, at most limit of them.
  Result<std::vector<NameHit>> Search(std::int64_t user, std::string_view folder, std::string_view query,
                                      int limit);

  void FileStored(const Context& ctx, std::int64_t user, std::string_view path, std::int64_t millis) override;
  // Removals come with their path as well (PathRemoved); the rescan that
  // this starts elsewhere reaches the index through TreeListed.
  void TreeChanged(std::int64_t) override {}
  void PathRemoved(const Context& ctx, std::int64_t user, std::string_view path) override;
  void FolderMade(const Context& ctx, std::int64_t user, std::string_view path) override;
  void TreeMoved(const Context& ctx, std::int64_t user, std::string_view from, std::string_view to) override;
  void TreeCopied(const Context& ctx, std::int64_t user, std::string_view from, std::string_view to) override;
  void TreeListed(const Context& ctx, std::int64_t user, const storage::Tree& tree, std::int64_t startedAt) override;

 private:
  // Rows for path and each folder above it, from the file system as it is
  // now; a path that is gone loses its rows.
  void refresh(const Context& ctx, std::int64_t user, std::string_view rel);

  meta::DB& db_;
  storage::StorageBackend& store_;
};

}  // namespace orventa::file
