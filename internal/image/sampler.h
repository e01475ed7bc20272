// The receiving end of the picture decoders: it learns the picture's size,
// says which source rows and columns the nearest-neighbour sampling needs,
// and keeps those pixels, premultiplied, in the thumbnail-sized target.
//
// Target pixel (x, y) takes source pixel (x * w / tw, y * h / th) with
// integer division: the top-left corner of its cell. The target is never
// larger than the source, so each source row and column serves at most one
// target row and column.
//
// The decoders call it between setjmp and longjmp, so nothing here throws
// and no method leaves an object with a destructor behind on the caller's
// side: results are plain values, the error text stays inside.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/image/picture.h"

namespace orventa::image {

// What begin() decided.
enum class sampleStart { ok, empty, tooLarge, noMemory };

class thumbnailSampler {
 public:
  // Takes the picture's size and prepares the target (the only allocation).
  sampleStart begin(std::int64_t w, std::int64_t h) noexcept;

  std::int64_t sourceWidth() const { return w_; }
  std::int64_t sourceHeight() const { return h_; }
  int targetWidth() const { return tw_; }
  int targetHeight() const { return th_; }

  // The target row that source row y fills, or -1 when none does.
  int targetRow(std::int64_t y) const noexcept;
  // The source column of each target column, ascending.
  const std::vector<std::int64_t>& sourceColumns() const { return cols_; }

  // Stores target pixel (tx, ty) from a straight (not premultiplied) colour.
  void put8(int tx, int ty, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) noexcept;
  void put16(int tx, int ty, std::uint16_t r, std::uint16_t g, std::uint16_t b, std::uint16_t a) noexcept;
  // Stores an already premultiplied colour.
  void putPremultiplied(int tx, int ty, const std::uint8_t rgba[4]) noexcept;

  // Takes source row y of straight RGBA, 8 or 16 bits (native order) a
  // sample, whole width; rows the sampling does not need are ignored.
  void row8(std::int64_t y, const std::uint8_t* rgba) noexcept;
  void row16(std::int64_t y, const std::uint16_t* rgba) noexcept;

  rgbaPicture take() { return std::move(out_); }

 private:
  std::int64_t w_ = 0, h_ = 0;
  int tw_ = 0, th_ = 0;
  std::vector<std::int64_t> cols_;
  rgbaPicture out_;
};

// Premultiplication as 16-bit colour arithmetic, then back to 8 bits.
inline std::uint8_t premultiply8(std::uint8_t c, std::uint8_t a) {
  const std::uint32_t c16 = c * 0x101u, a16 = a * 0x101u;
  return static_cast<std::uint8_t>((c16 * a16 / 0xffffu) >> 8);
}
inline std::uint8_t premultiply16(std::uint16_t c, std::uint16_t a) {
  return static_cast<std::uint8_t>((static_cast<std::uint32_t>(c) * a / 0xffffu) >> 8);
}

// The error for a begin() outcome other than ok.
Error sampleStartError(sampleStart s, std::int64_t w, std::int64_t h);

}  // namespace orventa::image
