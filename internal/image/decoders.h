// The picture decoders, one per format, each feeding a thumbnailSampler.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/common/context.h"
#include "internal/common/error.h"
#include "internal/common/reader.h"
#include "internal/image/sampler.h"

namespace orventa::image {

// The decoders, one per format (jpeg_decode.cpp, png_decode.cpp,
// gif_decode.cpp). `in` delivers the whole file from its first byte. On
// failure the error says why; the sampler may hold part of the picture.
Status decodeJpeg(const Context& ctx, Reader& in, thumbnailSampler& out);
Status decodePng(const Context& ctx, Reader& in, thumbnailSampler& out);
Status decodeGif(const Context& ctx, Reader& in, thumbnailSampler& out);

// Fills buf from in as far as it goes: the byte count (short only at the
// end), or -1 with *err set when reading fails. Plain results, so the
// decoders' callbacks can use it between setjmp and longjmp.
long readFull(Reader& in, unsigned char* buf, std::size_t n, std::string* err) noexcept;

// How a decoder's run ended; `library` carries the codec library's message.
enum class decodeFailure { none, library, read, size, canceled };

// The decoder's answer for a run that ended as failed: "<format>: <why>"
// for a failed read (readError) or a library error (message), the sampler's
// error for a refused size, the context's error when it ended.
Status decodeStatus(std::string_view format, decodeFailure failed, const std::string& readError, sampleStart start,
                    const char* message, const thumbnailSampler& out, const Context& ctx);

// Whether ctx has ended; also true when asking fails, since the decoders'
// callbacks run between setjmp and longjmp and must not throw.
bool contextEnded(const Context* ctx) noexcept;

}  // namespace orventa::image
