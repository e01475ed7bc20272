#include "internal/image/picture.h"

#include <algorithm>

namespace orventa::image {

thumbSize thumbnailSize(std::int64_t w, std::int64_t h) {
  if (w <= kThumbnailMaxSide && h <= kThumbnailMaxSide) return {w, h};
  // One factor for both sides, each product truncated on its own: a side
  // may come out one short of 320 (581 x 400 gives 319 x 220).
  const double s = static_cast<double>(kThumbnailMaxSide) / static_cast<double>(std::max(w, h));
  thumbSize t{static_cast<std::int64_t>(static_cast<double>(w) * s),
              static_cast<std::int64_t>(static_cast<double>(h) * s)};
  t.width = std::max<std::int64_t>(t.width, 1);
  t.height = std::max<std::int64_t>(t.height, 1);
  return t;
}

}  // namespace orventa::image
