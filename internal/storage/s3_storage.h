// S3Storage keeps each user's tree in an S3 bucket: the file at <path> of
// user <id> is the object "<prefix>/<id>/<path>"; a folder is the prefix of
// the objects below it, and an empty folder is kept by a marker object
// "<prefix>/<id>/<path>/". Writes are single objects replaced whole, so
// readers see the old or the new content, never a part.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/meta/db.h"
#include "internal/s3/client.h"
#include "internal/storage/buffer_pool.h"
#include "internal/storage/memory_budget.h"
#include "internal/storage/storage.h"

namespace orventa::storage {

class S3Storage final : public StorageBackend {
 public:
  // Objects up to this size go up in one request; larger ones in parts of
  // at least this size (more for large declared sizes, up to kMaxPartSize),
  // with at most kPartsInFlight parts being sent while the next is read.
  static constexpr std::size_t kMinPartSize = 8u << 20;
  static constexpr std::size_t kMaxPartSize = 64u << 20;
  static constexpr int kPartsInFlight = 4;
  // Uploads declared at least this large go in parts of at least
  // kLargePartSize while the budget has room for them: the store spends
  // less per byte on fewer, larger parts with fewer sent at once.
  static constexpr std::int64_t kLargeUpload = std::int64_t{128} << 20;
  static constexpr std::size_t kLargePartSize = 16u << 20;
  // The store copies at most this much in one request; larger objects are
  // copied part by part, in parts of kCopyPartSize (more when that would
  // make too many parts).
  static constexpr std::int64_t kMaxCopySize = std::int64_t{5} << 30;
  static constexpr std::int64_t kCopyPartSize = std::int64_t{1} << 30;
  struct ByteRange {
    std::int64_t First = 0, Last = 0;  // inclusive
  };
  // The parts a copy of an object of that size is made of.
  static std::vector<ByteRange> PlanCopy(std::int64_t size);
  // The most parts one multipart upload may have (the store's limit).
  static constexpr std::int64_t kMaxParts = 10'000;
  // The part buffers of one upload (those in flight and the one being
  // read) hold at most this much, but never fewer than two parts.
  static constexpr std::size_t kUploadMemory = 48u << 20;
  // The part buffers of all uploads together hold at most this much: one
  // upload runs at full speed, concurrent ones share it. An upload waits
  // for its first buffer; more come only while the budget has room.
  static constexpr std::size_t kServerUploadMemory = 48u << 20;

  struct UploadPlan {
    std::size_t PartSize = kMinPartSize;
    int InFlight = kPartsInFlight;
    // The least part size the declared size allows (10,000 parts must hold
    // it): what the upload falls back to when the budget is busy.
    std::size_t LeastPartSize = kMinPartSize;
  };
  // The parts of an upload of the declared size (0 or less: unknown).
  static UploadPlan PlanUpload(std::int64_t declared);
  // The plan with parts of the given size, the memory bound kept.
  static UploadPlan WithPartSize(UploadPlan plan, std::size_t partSize);
  // The longest name of one file or folder, in bytes, as on the usual disks.
  static constexpr std::size_t kMaxNameLength = 255;

  // prefix: without leading or trailing "/", may be empty. spoolDir: a
  // folder on the local disk for form parts on their way up. uploadMemory:
  // the budget of all part buffers.
  S3Storage(std::unique_ptr<s3::Client> client, std::string prefix, std::string spoolDir,
            std::size_t uploadMemory = kServerUploadMemory);

  Status Delete(const Context& ctx, std::int64_t user, std::string_view path) override;
  Result<bool> Exists(const Context& ctx, std::int64_t user, std::string_view path) override;
  Result<Object> Get(const Context& ctx, std::int64_t user, std::string_view path) override;
  Result<std::vector<FileInfo>> List(const Context& ctx, std::int64_t user, std::string_view path) override;
  Tree ListRecursive(const Context& ctx, std::int64_t user) override;
  Status Mkdir(const Context& ctx, std::int64_t user, std::string_view path) override;
  Status Put(const Context& ctx, std::int64_t user, std::string_view path, Reader& in, std::int64_t size) override;
  // A file is copied on the server and removed; a folder object by object,
  // with its move recorded in the database (when one is given) until done.
  Status Move(const Context& ctx, std::int64_t user, std::string_view from, std::string_view to,
              bool overwrite) override;
  // Server-side copies, object by object; a failed folder copy removes what
  // it made, and one over a folder goes on when the caller gives up. A
  // folder copy is recorded in the database (when one is given) until
  // done, so a crash leaves no half copy behind (SettleCopies).
  Status Copy(const Context& ctx, std::int64_t user, std::string_view from, std::string_view to,
              bool overwrite) override;
  Result<FileInfo> Stat(const Context& ctx, std::int64_t user, std::string_view path) override;
  std::string SpoolDir() const override { return spoolDir_; }
  bool TakesStreams() const override { return true; }

  // Records folder moves and copies in db (tables storage_moves,
  // storage_copies) from now on, and the times copied, moved and migrated
  // files keep (object_times).
  void SetJournal(meta::DB* db) { journal_ = db; }
  // Records that the file at path shows the given time (nanoseconds since
  // the Unix epoch) rather than the time its object was written, for as
  // long as the object is not written again. Needs a journal.
  Status KeepTime(const Context& ctx, std::int64_t user, std::string_view path, std::int64_t modTime);
  // Finishes the moves a crash cut short; before serving.
  Status ResumeMoves(const Context& ctx);
  // Settles the folder copies a crash cut short; before serving. A copy
  // into a new folder is removed; one over a folder is finished, as its
  // old content is partly replaced.
  Status SettleCopies(const Context& ctx);
  // Aborts the multipart uploads below the prefix begun before this call
  // (by the store's clock): what a process that ended mid-upload left,
  // whose parts the store would otherwise keep. Before serving, while none
  // of this process's own is under way. The number aborted.
  Result<int> AbortLeftUploads(const Context& ctx);

  s3::Client& Client() { return *client_; }
  // The key of a user's path ("" for the top: the user's prefix without "/").
  std::string Key(std::int64_t user, std::string_view rel) const;

 private:
  // The cleaned path relative to the user's top ("" for the top itself).
  Result<std::string> resolve(std::string_view path) const;
  // Whether any object lies below the folder key (marker included).
  Result<bool> hasChildren(const Context& ctx, const std::string& key);
  // Removes every object whose key starts with prefix.
  Status deletePrefix(const Context& ctx, const std::string& prefix);
  // Fails when a file lies where a folder above rel should be.
  Status noFileAbove(const Context& ctx, std::int64_t user, const std::string& rel, std::string_view op);
  Status putMarker(const Context& ctx, const std::string& folderKey);
  // Put's writing of the file rel (cleaned, not the top).
  Status putFile(const Context& ctx, std::int64_t user, const std::string& rel, Reader& in, std::int64_t size);
  // A server-side copy of one object of the given size (negative: asked
  // for), in parts when it is too large for one request.
  // The copy's ETag.
  Result<std::string> copyObject(const Context& ctx, const std::string& from, const std::string& to,
                                 std::int64_t size);

  // A copy too large for one request, made of part copies.
  Status copyInParts(const Context& ctx, const std::string& from, const std::string& to, std::int64_t size);

  // A kept time and the object it belongs to.
  struct KeptTime {
    std::int64_t Size = 0;
    std::string ETag;
    std::int64_t ModTime = 0;
  };
  using KeptTimes = std::unordered_map<std::string, KeptTime>;
  // The kept times of the files in the folder rel, by name.
  Result<KeptTimes> keptIn(std::int64_t user, const std::string& rel);
  // The kept times of the files below the folder rel ("" for the whole
  // tree), by path relative to the user's top.
  Result<KeptTimes> keptBelow(std::int64_t user, const std::string& rel);
  // The time a file shows: its kept one while the object is the one it was
  // kept for, else the store's.
  static std::int64_t shownTime(const KeptTimes& kept, const std::string& name, const s3::ObjectInfo& o);
  // The file rel as a stat shows it, from its object's HEAD.
  Result<FileInfo> fileInfo(std::int64_t user, const std::string& rel, const s3::ObjectInfo& head);
  struct TimeRow {
    std::string Rel;
    std::int64_t Size = 0;
    std::string ETag;
    std::int64_t ModTime = 0;
  };
  // Records the times of the files rel in one transaction.
  Status keepTimes(std::int64_t user, const std::vector<TimeRow>& rows);
  // A server-side copy of the file from to to, keeping its time.
  Status copyFile(const Context& ctx, std::int64_t user, const std::string& from, const std::string& to);
  // Drops the kept times of rel and of everything below it.
  Status forgetTimes(std::int64_t user, const std::string& rel);
  // One part of an upload on its way: a buffer of the part size, made
  // once per upload and filled again for each part it carries.
  struct PartBuffer {
    MemoryBudget::Grant grant;  // taken before data is made
    BufferPool::Bytes data;
    std::size_t size = 0;  // bytes held
  };
  Status putMultipart(const Context& ctx, const std::string& key, Reader& in, PartBuffer first,
                      const UploadPlan& plan);

  struct Transfer {
    std::string from, to;  // cleaned, relative
    bool fromIsDir = false;
    bool toExists = false;
    bool toIsDir = false;
  };
  // The refusals Move and Copy share, checked before anything is touched.
  Result<Transfer> prepareTransfer(const Context& ctx, std::int64_t user, std::string_view from, std::string_view to,
                                   bool overwrite, std::string_view op);
  // The folder that held rel stays, as on a disk, when rel leaves it.
  Status keepParent(const Context& ctx, std::int64_t user, const std::string& rel);
  // What the path is: 0 missing, 1 file, 2 folder.
  Result<int> kind(const Context& ctx, std::int64_t user, const std::string& rel);
  // Removes the keys below the folder to that are not in kept: what a
  // folder copied over an existing one leaves of the old, with their times.
  Status pruneTree(const Context& ctx, std::int64_t user, const std::string& to,
                   const std::unordered_set<std::string>& kept);
  // Copies (or moves) every key below the folder from to the folder to,
  // the files keeping their times; with copied, the destination keys
  // written are added to it.
  Status copyTree(const Context& ctx, std::int64_t user, const std::string& from, const std::string& to,
                  bool removeSource, std::unordered_set<std::string>* copied = nullptr);

  std::unique_ptr<s3::Client> client_;
  meta::DB* journal_ = nullptr;
  std::string prefix_;
  std::string spoolDir_;
  MemoryBudget uploadBudget_;
  BufferPool partBuffers_;  // keeps what the budget allows between uploads
};

// The backend on the configured bucket, after checking that the bucket
// answers to the credentials.
Result<std::unique_ptr<S3Storage>> NewS3Storage(const Context& ctx, s3::Options opts, std::string prefix,
                                                std::string spoolDir);

}  // namespace orventa::storage
