// Decoding untrusted pictures straight into thumbnail size. JPEG, PNG and
// GIF (its first frame) are recognised by their first bytes. Rows stream
// through the decoders and only the source pixels the nearest-neighbour
// sampling picks are kept, so memory stays small whatever the picture's
// size; pictures beyond the limits below are refused before anything is
// allocated for them.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/context.h"
#include "internal/storage/storage.h"

namespace orventa::file {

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

// Decodes the picture in `in` and returns it sampled to thumbnail size.
// Errors: ErrInvalidImageDimensions for an empty picture, ErrImageTooLarge
// (wrapped with the size) beyond the limits, the context's error when ctx
// ended, and any other error when the content could not be decoded.
Result<rgbaPicture> decodeThumbnail(const Context& ctx, Reader& in);

// True for the errors after which no other decoder should be tried: the
// picture was read and refused, or the work was called off.
bool isFinalDecodeError(const Error& err);

}  // namespace orventa::file
