/*
 * Downsamples decoded rows into a thumbnail by nearest neighbour. begin must come first: it
 * records the source size, refuses empty or oversized pictures, works out the target size and each
 * target column's source column, and allocates a zero-filled target. Decoders then pass source
 * rows through targetRow, or hand whole rows to row8 and row16, and store pixels with the put
 * methods, which premultiply. sampleStartError turns a failed begin into an Error.
 */
#include "internal/image/sampler.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace orventa::image {

sampleStart thumbnailSampler::begin(std::int64_t w, std::int64_t h) noexcept {
  w_ = w;
  h_ = h;
  if (w <= 0 || h <= 0) return sampleStart::empty;
  // The side checks run first, so w * h is only computed when both sides are at most 65535 and
  // cannot overflow.
  if (w > kMaxImageSide || h > kMaxImageSide || w * h > kMaxImagePixels) return sampleStart::tooLarge;
  const thumbSize t = thumbnailSize(w, h);
  tw_ = static_cast<int>(t.width);
  th_ = static_cast<int>(t.height);
  try {
    cols_.resize(static_cast<std::size_t>(tw_));
    // Each target column takes source column x * w / tw: for 581 source columns into 319, the
    // columns used are 0, 1, 3, and so on.
    for (int x = 0; x < tw_; ++x) cols_[static_cast<std::size_t>(x)] = static_cast<std::int64_t>(x) * w / tw_;
    out_.width = tw_;
    out_.height = th_;
    out_.pix.assign(static_cast<std::size_t>(tw_) * static_cast<std::size_t>(th_) * 4, 0);
  } catch (const std::bad_alloc&) {
    return sampleStart::noMemory;
  }
  return sampleStart::ok;
}

int thumbnailSampler::targetRow(std::int64_t y) const noexcept {
  if (y < 0 || y >= h_ || th_ == 0) return -1;
  // The smallest target row whose source row is at least y; it samples y
  // exactly when its source row is y.
  const std::int64_t ty = (y * th_ + h_ - 1) / h_;
  // For h = 400 and th = 220, y = 2 gives ty 2, whose source row is 3, so the result is -1; y = 3
  // also gives ty 2 and is kept.
  if (ty >= th_ || ty * h_ / th_ != y) return -1;
  return static_cast<int>(ty);
}

void thumbnailSampler::put8(int tx, int ty, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) noexcept {
  // tx and ty must lie inside the target; nothing here checks them.
  std::uint8_t* p = &out_.pix[(static_cast<std::size_t>(ty) * tw_ + tx) * 4];
  // At alpha 255, premultiply8 returns c unchanged (200 becomes 51400, then 51400 >> 8 is 200), so
  // the arithmetic is skipped.
  if (a == 0xff) {
    p[0] = r, p[1] = g, p[2] = b, p[3] = a;
    return;
  }
  p[0] = premultiply8(r, a), p[1] = premultiply8(g, a), p[2] = premultiply8(b, a), p[3] = a;
}

void thumbnailSampler::put16(int tx, int ty, std::uint16_t r, std::uint16_t g, std::uint16_t b,
                             std::uint16_t a) noexcept {
  std::uint8_t* p = &out_.pix[(static_cast<std::size_t>(ty) * tw_ + tx) * 4];
  p[0] = premultiply16(r, a), p[1] = premultiply16(g, a), p[2] = premultiply16(b, a);
  // Alpha keeps its top byte: 0x8000 becomes 128, and a colour of 0xffff under it also becomes
  // 128.
  p[3] = static_cast<std::uint8_t>(a >> 8);
}

void thumbnailSampler::putPremultiplied(int tx, int ty, const std::uint8_t rgba[4]) noexcept {
  std::memcpy(&out_.pix[(static_cast<std::size_t>(ty) * tw_ + tx) * 4], rgba, 4);
}

void thumbnailSampler::row8(std::int64_t y, const std::uint8_t* rgba) noexcept {
  const int ty = targetRow(y);
  if (ty < 0) return;
  for (int tx = 0; tx < tw_; ++tx) {
    // rgba must cover the whole source width, since cols_ reaches up to w - 1.
    const std::uint8_t* s = rgba + cols_[static_cast<std::size_t>(tx)] * 4;
    put8(tx, ty, s[0], s[1], s[2], s[3]);
  }
}

void thumbnailSampler::row16(std::int64_t y, const std::uint16_t* rgba) noexcept {
  const int ty = targetRow(y);
  if (ty < 0) return;
  for (int tx = 0; tx < tw_; ++tx) {
    const std::uint16_t* s = rgba + cols_[static_cast<std::size_t>(tx)] * 4;
    put16(tx, ty, s[0], s[1], s[2], s[3]);
  }
}

Error sampleStartError(sampleStart s, std::int64_t w, std::int64_t h) {
  switch (s) {
    case sampleStart::empty:
      return ErrInvalidImageDimensions;
    case sampleStart::tooLarge:
      return ErrImageTooLarge.Wrap(std::to_string(w) + " x " + std::to_string(h) + " pixels");
    case sampleStart::noMemory:
      return Error("out of memory");
    case sampleStart::ok:
      break;
  }
  // Reached for ok, which has no error of its own.
  return Error("unexpected picture size outcome");
}

}  // namespace orventa::image
