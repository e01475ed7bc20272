// Decoding untrusted pictures straight into thumbnail size. JPEG, PNG and
// GIF (its first frame) are recognised by their first bytes. Rows stream
// through the decoders and only the source pixels the nearest-neighbour
// sampling picks are kept, so memory stays small whatever the picture's
// size; pictures beyond the limits below are refused before anything is
// allocated for them.
#pragma once

#include "internal/common/context.h"
#include "internal/common/error.h"
#include "internal/common/reader.h"
#include "internal/image/picture.h"

namespace orventa::image {

// Decodes the picture in `in` and returns it sampled to thumbnail size.
// Errors: ErrInvalidImageDimensions for an empty picture, ErrImageTooLarge
// (wrapped with the size) beyond the limits, the context's error when ctx
// ended, and any other error when the content could not be decoded.
Result<rgbaPicture> decodeThumbnail(const Context& ctx, Reader& in);

// True for the errors after which no other decoder should be tried: the
// picture was read and refused, or the work was called off.
bool isFinalDecodeError(const Error& err);

}  // namespace orventa::image
