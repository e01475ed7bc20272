// Writing an RGBA picture as a baseline JPEG (libjpeg-turbo, 4:2:0).
#pragma once

#include "internal/common/error.h"
#include "internal/image/picture.h"

namespace orventa::image {

// Quality of the thumbnails made in process.
inline constexpr int kThumbnailQuality = 78;

// Encodes pic (its alpha is dropped: premultiplied colours stay as they
// are) with the quality (1 to 100) and writes it to the open file fd.
Status encodeJpeg(const rgbaPicture& pic, int quality, int fd);

}  // namespace orventa::image
