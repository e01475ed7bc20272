// LocalStorage keeps each user's tree in a folder named after the user id
// below one root folder on the local disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/storage/storage.h"
#include "internal/storage/user_root.h"

namespace orventa::storage {

// The path rooted and cleaned: one leading "/" dropped, "/" put in front,
// both "/" and "\" separate elements, "." and empty elements go, ".." removes
// the element before it and is dropped at the top. "/" for the top.
std::string CleanRooted(std::string_view path);

// Temporary files of Put lie beside their target under a name that ends in
// ".orventa-<16 hex digits>.tmp".
bool IsTempName(std::string_view name);
// A fresh temporary name of that form beside a file called name (shortened
// so the whole still fits in 255 bytes).
std::string TempNameFor(std::string_view name);
// Names no client may create (rel cleaned, "/"-separated): the reserved
// upload folder at the top of the tree, and anything with the temporary
// name form, which is never listed or served and is removed as a crash
// leftover.
bool IsReservedName(std::string_view rel);
// Leftovers of writes that ended without cleaning up (the process was
// killed) are older than this; live writes touch their file all the time.
inline constexpr std::chrono::minutes kStaleTempAge{15};

class LocalStorage final : public StorageBackend {
 public:
  explicit LocalStorage(std::string root) : root_(std::move(root)) {}

  Status Delete(const Context& ctx, std::int64_t user, std::string_view path) override;
  Result<bool> Exists(const Context& ctx, std::int64_t user, std::string_view path) override;
  Result<Object> Get(const Context& ctx, std::int64_t user, std::string_view path) override;
  Result<std::vector<FileInfo>> List(const Context& ctx, std::int64_t user, std::string_view path) override;
  Tree ListRecursive(const Context& ctx, std::int64_t user) override;
  Status Mkdir(const Context& ctx, std::int64_t user, std::string_view path) override;
  Status Put(const Context& ctx, std::int64_t user, std::string_view path, Reader& in,
             std::int64_t size) override;
  Status PutUnsynced(const Context& ctx, std::int64_t user, std::string_view path, Reader& in,
                     std::int64_t size) override;
  Status Move(const Context& ctx, std::int64_t user, std::string_view from, std::string_view to,
              bool overwrite) override;
  Status Copy(const Context& ctx, std::int64_t user, std::string_view from, std::string_view to,
              bool overwrite) override;
  Status RemoveStaleTemps(const Context& ctx, std::int64_t user, std::string_view path,
                          std::int64_t before) override;

  const std::string& Root() const { return root_; }
  std::string SpoolDir() const override { return root_; }

 private:
  struct Resolved {
    std::string full;   // the local path
    std::string rel;    // cleaned, relative, for messages ("." for the top)
    std::string clean;  // cleaned, relative, "" for the top: for lookups beneath the user folder
  };
  std::string userRoot(std::int64_t user) const;
  // Lexical cleaning and confinement. The lookups themselves go through the
  // user folder held open (UserRoot), which refuses symbolic links.
  Result<Resolved> resolve(std::int64_t user, std::string_view path) const;
  // The user folder held open; made first when create is set, else
  // ErrNotFound when it is missing.
  Result<UserRoot> openRoot(std::int64_t user, bool create) const;
  Status put(std::int64_t user, std::string_view path, Reader& in, bool flush);
  // The checks Move and Copy share, up to the open ends of both.
  struct Transfer;
  Result<Transfer> prepareTransfer(std::int64_t user, std::string_view from, std::string_view to,
                                   bool overwrite, std::string_view op) const;

  std::string root_;
};

// Creates the root with its missing parents and returns the backend.
Result<std::unique_ptr<LocalStorage>> NewLocalStorage(const std::string& root);

}  // namespace orventa::storage
