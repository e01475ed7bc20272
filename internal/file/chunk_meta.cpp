// The session description, upload ids, chunk indexes and session paths.
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include <boost/json/object.hpp>

#include "internal/file/chunk.h"
#include "internal/http/bind.h"
#include "internal/http/json.h"

namespace orventa::file {

namespace {

// 24 bytes give 48 hex digits, the exact length isUploadID accepts.
constexpr std::size_t kUploadIDBytes = 24;

}  // namespace

std::string encodeChunkMetadata(const chunkUploadMetadata& m) {
  boost::json::object o;
  o["file_name"] = m.FileName;
  o["target_path"] = m.TargetPath;
  o["total_chunks"] = m.TotalChunks;
  o["total_size"] = m.TotalSize;
  o["chunk_size"] = m.ChunkSize;
  o["modified_at"] = m.ModifiedAt;
  o["created_at"] = m.CreatedAt;
  return http::SerializeJSON(o);
}

Result<chunkUploadMetadata> decodeChunkMetadata(std::string_view text) {
  chunkUploadMetadata m;
  http::Binder b;
  b.String("FileName", "file_name", &m.FileName)
      .String("TargetPath", "target_path", &m.TargetPath)
      .Int64("TotalChunks", "total_chunks", &m.TotalChunks)
      .Int64("TotalSize", "total_size", &m.TotalSize)
      .Int64("ChunkSize", "chunk_size", &m.ChunkSize)
      .Int64("ModifiedAt", "modified_at", &m.ModifiedAt)
      .String("CreatedAt", "created_at", &m.CreatedAt);
  if (auto s = b.Bind(text); !s) return Fail(s.error());
  // Only the three counts are bounded. For example, total_chunks 10001, total_size -5 or
  // chunk_size 25 MiB + 1 is refused, while ModifiedAt and the strings pass as read.
  if (m.TotalChunks < 1 || m.TotalChunks > kMaxChunkCount || m.TotalSize < 1 || m.TotalSize > kMaxUploadSize ||
      m.ChunkSize < 1 || m.ChunkSize > kMaxChunkSize) {
    return Fail("upload metadata out of range");
  }
  return m;
}

std::int64_t expectedChunkSize(const chunkUploadMetadata& m, std::int64_t index) {
  // Every index below the last gets ChunkSize. With 3 chunks of 10 and a total of 25, index 2 gets
  // 25 - 2 * 10 = 5.
  if (index < m.TotalChunks - 1) return m.ChunkSize;
  // Bounded by the decoding checks: at most 10^4 * 25 MiB, far from overflow.
  return m.TotalSize - (m.TotalChunks - 1) * m.ChunkSize;
}

Result<std::string> newUploadID() {
  unsigned char rnd[kUploadIDBytes];
  std::size_t got = 0;
  // getrandom can return fewer bytes than asked or be interrupted, so the loop retries EINTR and
  // goes on filling from where it stopped.
  while (got < sizeof rnd) {
    const ssize_t n = ::getrandom(rnd + got, sizeof rnd - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("read random source: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(2 * sizeof rnd);
  for (unsigned char b : rnd) {
    // High nibble first, so the byte 0x3c becomes "3c".
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  return id;
}

bool isUploadID(std::string_view text) {
  // Exactly 48 lowercase hex digits, so '/', '.', NUL and uppercase can never appear and the id is
  // always a single path element.
  if (text.size() != 2 * kUploadIDBytes) return false;
  for (char ch : text) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

std::optional<std::int64_t> parseChunkIndex(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone sign leaves s empty and is refused here.
  if (s.empty()) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const int d = ch - '0';
    // Accumulate towards the sign's side so the minimum itself fits.
    if (negative) {
      // Division truncates toward zero, so v * 10 - d stays at or above kMin exactly when v is at
      // least (kMin + d) / 10.
      if (v < (kMin + d) / 10) return std::nullopt;
      v = v * 10 - d;
    } else {
      // For "9223372036854775808", the last digit arrives with v = 922337203685477580 and d = 8,
      // and (kMax - 8) / 10 = 922337203685477579, so the text is refused.
      if (v > (kMax - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
  }
  return v;
}

std::string chunkSessionPath(std::string_view uploadID) {
  std::string p(storage::kUploadsDir);
  p += '/';
  // The id is appended unchecked, so it must already have passed isUploadID.
  p += uploadID;
  return p;
}

std::string chunkMetadataPath(std::string_view uploadID) { return chunkSessionPath(uploadID) + "/metadata.json"; }

std::string chunkPartPath(std::string_view uploadID, std::int64_t index) {
  char name[32];
  // Eight zero-padded digits keep names in index order for every index up to kMaxChunkCount; index
  // 12 becomes chunk-00000012.
  std::snprintf(name, sizeof name, "chunk-%08lld", static_cast<long long>(index));
  return chunkSessionPath(uploadID) + "/" + name;
}

}  // namespace orventa::file
