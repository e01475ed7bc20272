// GIF through giflib, first frame only. The frame is read line by line
// after its size was checked (no DGifSlurp, which would hold every frame),
// and giflib reports failures as return codes, so no longjmp is involved.
// The picture is the frame's own rectangle; pixels with the transparent
// index come out transparent (black once premultiplied).
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gif_lib.h>

#include "internal/image/decoders.h"

namespace orventa::image {

namespace {

struct gifSource {
  Reader* in;
  std::string readError;
};

int readGif(GifFileType* gif, GifByteType* buf, int len) {
  auto* src = static_cast<gifSource*>(gif->UserData);
  if (len <= 0) return 0;
  const long n = readFull(*src->in, buf, static_cast<std::size_t>(len), &src->readError);
  return n < 0 ? 0 : static_cast<int>(n);
}

struct gifCloser {
  void operator()(GifFileType* gif) const {
    int err = 0;
    (void)DGifCloseFile(gif, &err);
  }
};
using gifHandle = std::unique_ptr<GifFileType, gifCloser>;

Error gifError(int code, const gifSource& src) {
  if (code == D_GIF_ERR_READ_FAILED && !src.readError.empty()) return Error("gif: " + src.readError);
  const char* text = GifErrorString(code);
  return Error(std::string("gif: ") + (text != nullptr ? text : "decoding failed"));
}

// Rows of an interlaced frame arrive in four passes.
struct interlacePass {
  int start, step;
};
constexpr std::array<interlacePass, 4> kInterlace = {{{0, 8}, {4, 8}, {2, 4}, {1, 2}}};

}  // namespace

Status decodeGif(const Context& ctx, Reader& in, thumbnailSampler& out) {
  gifSource src{&in, {}};
  int err = 0;
  gifHandle gif(DGifOpen(&src, readGif, &err));
  if (!gif) return Fail(gifError(err, src));

  int transparent = -1;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return Fail(gifError(gif->Error, src));
    if (type == TERMINATE_RECORD_TYPE) return Fail("gif: no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return Fail(gifError(gif->Error, src));
      // Graphics control: length 4, flags, delay (2 bytes), transparent index.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
        transparent = (ext[1] & 0x01) != 0 ? ext[4] : -1;
      }
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return Fail(gifError(gif->Error, src));
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;

    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return Fail(gifError(gif->Error, src));
    const GifImageDesc& desc = gif->Image;
    const std::int64_t left = desc.Left, top = desc.Top, width = desc.Width, height = desc.Height;
    if (left + width > gif->SWidth || top + height > gif->SHeight) {
      return Fail("gif: frame bounds larger than image bounds");
    }
    const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (map == nullptr || map->Colors == nullptr) return Fail("gif: no color table");
    if (const sampleStart s = out.begin(width, height); s != sampleStart::ok) {
      return Fail(sampleStartError(s, width, height));
    }

    // Colours by index, premultiplied; a transparent index past the end of
    // the table widens it with transparent entries.
    const int colours = std::max(map->ColorCount, transparent + 1);
    std::vector<std::array<std::uint8_t, 4>> palette(static_cast<std::size_t>(colours), {0, 0, 0, 0});
    for (int i = 0; i < map->ColorCount && i < colours; ++i) {
      const GifColorType& c = map->Colors[i];
      palette[static_cast<std::size_t>(i)] = {c.Red, c.Green, c.Blue, 0xff};
    }
    if (transparent >= 0) palette[static_cast<std::size_t>(transparent)] = {0, 0, 0, 0};

    std::vector<GifPixelType> line(static_cast<std::size_t>(width));
    const auto& cols = out.sourceColumns();
    auto readLine = [&](std::int64_t y) -> Status {
      if (auto st = ctx.Err(); !st) return st;
      if (DGifGetLine(gif.get(), line.data(), static_cast<int>(width)) == GIF_ERROR) {
        return Fail(gifError(gif->Error, src));
      }
      for (GifPixelType px : line) {
        if (px >= colours) return Fail("gif: invalid pixel value");
      }
      const int ty = out.targetRow(y);
      if (ty < 0) return Ok();
      for (int tx = 0; tx < out.targetWidth(); ++tx) {
        const GifPixelType px = line[static_cast<std::size_t>(cols[static_cast<std::size_t>(tx)])];
        out.putPremultiplied(tx, ty, palette[px].data());
      }
      return Ok();
    };
    if (desc.Interlace) {
      for (const interlacePass& p : kInterlace) {
        for (std::int64_t y = p.start; y < height; y += p.step) {
          if (auto st = readLine(y); !st) return st;
        }
      }
    } else {
      for (std::int64_t y = 0; y < height; ++y) {
        if (auto st = readLine(y); !st) return st;
      }
    }
    return Ok();
  }
}

}  // namespace orventa::image
