// Shared by the picture decoder targets: the input as a stored file read in
// pieces (their size varies with the input, so the decoders' refills fall
// at different places), and the checks on a decoded thumbnail.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/common/context.h"
#include "internal/common/reader.h"
#include "internal/image/decoders.h"
#include "internal/image/picture.h"
#include "internal/image/sampler.h"

namespace orventa::fuzz {

class PiecewiseReader final : public Reader {
 public:
  PiecewiseReader(std::string_view data, std::size_t piece) : data_(data), piece_(piece) {}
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

using Decoder = Status (*)(const Context&, Reader&, image::thumbnailSampler&);

inline int DecodeOne(Decoder decode, const std::uint8_t* data, std::size_t size) {
  static const Context ctx = Context::Background();
  PiecewiseReader in(std::string_view(reinterpret_cast<const char*>(data), size), size % 13 * 97 + 1);
  image::thumbnailSampler sampler;
  Status st = decode(ctx, in, sampler);
  if (!st) return 0;
  image::rgbaPicture pic = sampler.take();
  if (pic.width < 1 || pic.height < 1 || pic.width > image::kThumbnailMaxSide ||
      pic.height > image::kThumbnailMaxSide ||
      pic.pix.size() != static_cast<std::size_t>(pic.width) * static_cast<std::size_t>(pic.height) * 4) {
    std::abort();
  }
  return 0;
}

}  // namespace orventa::fuzz
