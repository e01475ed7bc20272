#include "internal/file/stored_content.h"

#include <algorithm>
#include <string>
#include <vector>

#include "internal/http/content.h"

namespace orventa::file {

namespace {

// Random access over an open stored file. Bytes go out through the file's
// descriptor (zero-copy) when it has one.
class StoredContent final : public http::ContentSource {
 public:
  StoredContent(storage::File& f, std::uint64_t size) : f_(f), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  int Fd() const override { return f_.LocalFd(); }
  Result<std::size_t> ReadAt(std::uint64_t offset, char* buf, std::size_t n) override {
    if (auto pos = f_.Seek(static_cast<std::int64_t>(offset), SEEK_SET); !pos) return Fail(pos.error());
    return f_.Read(buf, n);
  }

 private:
  storage::File& f_;
  std::uint64_t size_;
};

// Sends a stream that cannot seek as it comes, whole.
void sendWhole(http::ResponseWriter& w, storage::File& f, std::int64_t size) {
  w.Header().Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  std::vector<char> buf(1 << 20);
  std::int64_t left = size;
  while (left > 0) {
    auto n = f.Read(buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size())));
    if (!n || *n == 0) return;
    if (!w.Write(std::string_view(buf.data(), *n))) return;
    left -= static_cast<std::int64_t>(*n);
  }
}

}  // namespace

void ServeStored(http::Request& req, http::ResponseWriter& w, storage::File& f, std::string_view name,
                 std::int64_t size, std::int64_t modSeconds) {
  if (!f.CanSeek()) return sendWhole(w, f, size);
  StoredContent src(f, static_cast<std::uint64_t>(size));
  http::ServeContent(req, w, name, modSeconds, src);
}

}  // namespace orventa::file
