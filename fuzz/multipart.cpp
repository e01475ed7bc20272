// multipart/form-data bodies (boundary "xYzZY"). The body is read twice:
// once in pieces of 1 to 17 bytes with small reads, once at once with
// large reads; where the delimiters fall across refills must not change
// which parts are found, their headers, their contents or the outcome.
// Then the whole-form reader runs over it with a small memory budget, so
// file parts also go through temporary files.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/multipart.h"

namespace {

using orventa::Result;
using orventa::http::BodyReader;
using orventa::http::MultipartReader;

class PiecewiseBody final : public BodyReader {
 public:
  PiecewiseBody(std::string_view data, std::size_t piece) : data_(data), piece_(piece) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    const std::size_t k = std::min({n, piece_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string_view data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// Parts as "name|file|content-type|body" lines, then the error, if any.
std::string Walk(std::string_view body, std::size_t piece, std::size_t read_size) {
  PiecewiseBody src(body, piece);
  MultipartReader reader(src, "xYzZY");
  std::string out;
  std::vector<char> buf(read_size);
  for (;;) {
    auto p = reader.NextPart();
    if (!p) return out + "error: " + p.error().message();
    if (!*p) return out;
    out += (*p)->FormName() + "|" + (*p)->FileName() + "|";
    auto ct = (*p)->Header().Get("Content-Type");
    out += ct ? std::string(*ct) : "-";
    out += "|";
    for (;;) {
      auto n = (*p)->Read(buf.data(), buf.size());
      if (!n) return out + "error: " + n.error().message();
      if (*n == 0) break;
      out.append(buf.data(), *n);
    }
    out += "\n";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string small = Walk(body, size % 17 + 1, 3);
  const std::string large = Walk(body, body.size() + 1, 1 << 16);
  if (small != large) {
    std::fprintf(stderr, "piecewise read:\n%s\nwhole read:\n%s\n", small.c_str(), large.c_str());
    std::abort();
  }

  PiecewiseBody src(body, 4096);
  MultipartReader reader(src, "xYzZY");
  auto form = orventa::http::ReadMultipartForm(reader, 16, "");
  if (form) {
    for (const auto& f : form->files) {
      auto r = f.Open();
      if (!r) continue;
      char buf[512];
      std::uint64_t total = 0;
      for (;;) {
        auto n = (*r)->Read(buf, sizeof buf);
        if (!n || *n == 0) break;
        total += *n;
      }
      if (total != f.Size()) std::abort();
    }
  }
  return 0;
}
