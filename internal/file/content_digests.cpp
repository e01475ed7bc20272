#include "internal/file/content_digests.h"

#include <sys/stat.h>

#include <chrono>

#include "internal/file/content_hash.h"

namespace orventa::file {

namespace {

// A digest serves the verification that follows its upload; older rows are
// dropped as new ones come, which bounds the table by the uploads of a week.
constexpr std::chrono::hours kDigestLifetime{24 * 7};
// File times advance in clock ticks of a few milliseconds: a file changed
// this recently could change again with the same identity, so what a read
// of it found is not recorded.
constexpr std::int64_t kSettledNanos = 1'000'000'000;

std::int64_t wallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::optional<FileIdentity> IdentityOf(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
                      static_cast<std::int64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

void ContentDigests::record(std::int64_t user, const FileIdentity& id, std::string_view sha256) {
  if (sha256.empty()) return;
  const std::int64_t now = wallNanos();
  const std::int64_t expired = now - std::chrono::duration_cast<std::chrono::nanoseconds>(kDigestLifetime).count();
  // A lost row only costs a later verification one read of the file.
  (void)db_.Transaction([&](meta::Conn& conn) -> Status {
    if (auto r = conn.Exec("DELETE FROM file_digests WHERE recorded_at_ns < ?1", {meta::Arg(expired)}); !r) {
      return Fail(r.error());
    }
    auto r = conn.Exec(
        "INSERT OR REPLACE INTO file_digests (device, inode, size, ctime_ns, sha256, user_id, recorded_at_ns) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        {meta::Arg(id.Device), meta::Arg(id.Inode), meta::Arg(id.Size), meta::Arg(id.ChangeNanos),
         meta::Arg(sha256), meta::Arg(user), meta::Arg(now)});
    if (!r) return Fail(r.error());
    return Ok();
  });
}

void ContentDigests::ContentHashed(const Context& ctx, std::int64_t user, std::string_view path,
                                   std::string_view sha256) {
  auto obj = store_.Get(ctx, user, path);
  if (!obj) return;
  const auto id = IdentityOf(obj->Stream->LocalFd());
  (void)obj->Stream->Close();
  if (id) record(user, *id, sha256);
}

Result<std::string> ContentDigests::Digest(std::int64_t user, storage::File& f) {
  const auto before = IdentityOf(f.LocalFd());
  if (before) {
    std::string known;
    auto found = db_.QueryRow(
        "SELECT sha256 FROM file_digests WHERE device = ?1 AND inode = ?2 AND size = ?3 AND ctime_ns = ?4 "
        "AND user_id = ?5",
        {meta::Arg(before->Device), meta::Arg(before->Inode), meta::Arg(before->Size),
         meta::Arg(before->ChangeNanos), meta::Arg(user)},
        [&](const meta::Row& row) { known = row.Text(0); });
    if (found && *found && known.size() == 64) return known;
  }
  const std::int64_t readFrom = wallNanos();
  ContentHash hash;
  if (auto s = HashAll(f, hash); !s) return Fail(s.error());
  std::string hex = hash.HexDigest();
  if (hex.empty()) return Fail(Error("sha-256 failed"));
  // Only a file that had settled and stayed the same while it was read is
  // worth recording.
  if (before && readFrom - before->ChangeNanos >= kSettledNanos && IdentityOf(f.LocalFd()) == before) {
    record(user, *before, hex);
  }
  return hex;
}

}  // namespace orventa::file
