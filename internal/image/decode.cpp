/*
 * Recognises the picture format from its first eight bytes and passes the matching decoder a
 * reader that replays those bytes ahead of the rest of the stream. The decoder feeds one
 * thumbnailSampler, and the sampler's picture is the result. The replay is needed because
 * recognising the format consumes bytes the decoder still has to read.
 */
#include "internal/image/decode.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "internal/image/decoders.h"
#include "internal/image/sampler.h"

namespace orventa::image {

namespace {

// Replays the bytes read for recognising the format, then reads on.
class replayReader final : public Reader {
 public:
  replayReader(std::string_view head, Reader& rest) : head_(head), rest_(rest) {}
  // Serves the held head bytes first, across several calls when n is small, and only then reads
  // from the underlying stream; a single call never mixes the two.
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (pos_ < head_.size()) {
      const std::size_t k = std::min(n, head_.size() - pos_);
      std::memcpy(buf, head_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    return rest_.Read(buf, n);
  }

 private:
  std::string_view head_;
  std::size_t pos_ = 0;
  Reader& rest_;
};

enum class format { unknown, jpeg, png, gif };

format sniff(std::string_view head) {
  if (head.starts_with("\xff\xd8")) return format::jpeg;
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return format::png;
  // GIF needs all six bytes: GIF87a or GIF89a.
  if (head.size() >= 6 && head.starts_with("GIF8") && (head[4] == '7' || head[4] == '9') && head[5] == 'a') {
    return format::gif;
  }
  return format::unknown;
}

}  // namespace

bool isFinalDecodeError(const Error& err) {
  return err.Is(ErrInvalidImageDimensions) || err.Is(ErrImageTooLarge) || err.Is(ErrCanceled) ||
         err.Is(ErrDeadlineExceeded);
}

Result<rgbaPicture> decodeThumbnail(const Context& ctx, Reader& in) {
  unsigned char head[8];
  std::string readErr;
  // n is below 8 when the stream is shorter; sniff then sees only those bytes, and an empty stream
  // ends in ErrUnknownImageFormat.
  const long n = readFull(in, head, sizeof head, &readErr);
  if (n < 0) return Fail(readErr.empty() ? "read failed" : readErr);
  const std::string_view headView(reinterpret_cast<const char*>(head), static_cast<std::size_t>(n));
  replayReader src(headView, in);

  thumbnailSampler sampler;
  Status st;
  switch (sniff(headView)) {
    case format::jpeg:
      st = decodeJpeg(ctx, src, sampler);
      break;
    case format::png:
      st = decodePng(ctx, src, sampler);
      break;
    case format::gif:
      st = decodeGif(ctx, src, sampler);
      break;
    case format::unknown:
      return Fail(ErrUnknownImageFormat);
  }
  if (!st) return Fail(st.error());
  return sampler.take();
}

}  // namespace orventa::image
