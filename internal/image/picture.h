// A picture in thumbnail size, and the limits every decoder holds pictures to.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/common/error.h"

namespace orventa::image {

// Longest side of a thumbnail made in process.
inline constexpr std::int64_t kThumbnailMaxSide = 320;

// Pictures above 100 megapixels, or wider or taller than 65535 pixels, are
// refused: decoding one would take unbounded time (a compressed stream of
// a few kilobytes can claim billions of pixels).
inline constexpr std::int64_t kMaxImagePixels = 100'000'000;
inline constexpr std::int64_t kMaxImageSide = 65535;

inline const Error ErrInvalidImageDimensions("invalid image dimensions");
inline const Error ErrImageTooLarge("picture exceeds the limit of 100 megapixels or 65535 pixels a side");
// The content is none of the recognised formats.
inline const Error ErrUnknownImageFormat("image: unknown format");

// Width and height of a thumbnail for a picture of w x h pixels: pictures
// with a side above 320 are scaled by the factor 320 / longer side (double
// precision), each side truncated and at least 1; smaller ones keep their
// size.
struct thumbSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};
thumbSize thumbnailSize(std::int64_t w, std::int64_t h);

// An 8-bit RGBA picture with premultiplied alpha, rows top to bottom.
struct rgbaPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pix;  // width * height * 4 bytes
};

}  // namespace orventa::image
