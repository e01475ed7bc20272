/*
 * Shared helpers for the per-format decoders: readFull gathers bytes without throwing,
 * decodeStatus turns a run's recorded failure into its Status, and contextEnded checks
 * cancellation without throwing.
 */
#include "internal/image/decoders.h"

namespace orventa::image {

long readFull(Reader& in, unsigned char* buf, std::size_t n, std::string* err) noexcept {
  try {
    std::size_t got = 0;
    while (got < n) {
      auto r = in.Read(reinterpret_cast<char*>(buf) + got, n - got);
      if (!r) {
        if (err != nullptr) *err = r.error().message();
        return -1;
      }
      // A zero-byte read means end of input, so the count returned can be short.
      if (*r == 0) break;
      got += *r;
    }
    return static_cast<long>(got);
  } catch (...) {
    // An exception leaves err empty, which decodeStatus reports as "read failed".
    if (err != nullptr) err->clear();
    return -1;
  }
}

Status decodeStatus(std::string_view format, decodeFailure failed, const std::string& readError, sampleStart start,
                    const char* message, const thumbnailSampler& out, const Context& ctx) {
  switch (failed) {
    case decodeFailure::none:
      return Ok();
    case decodeFailure::read:
      return Fail(std::string(format) + ": " + (readError.empty() ? std::string("read failed") : readError));
    case decodeFailure::size:
      return Fail(sampleStartError(start, out.sourceWidth(), out.sourceHeight()));
    case decodeFailure::canceled:
      // The context's own error wins; ErrCanceled only when it reports none.
      if (auto st = ctx.Err(); !st) return Fail(st.error());
      return Fail(ErrCanceled);
    // Falls through to the codec library's message below.
    case decodeFailure::library:
      break;
  }
  return Fail(std::string(format) + ": " + message);
}

bool contextEnded(const Context* ctx) noexcept {
  try {
    return ctx->Done();
  } catch (...) {
    return true;
  }
}

}  // namespace orventa::image
