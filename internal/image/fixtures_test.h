// Pictures for the tests, written by the real libraries (libpng,
// libjpeg-turbo, giflib) into memory, and a few hand-made hostile files.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include "internal/common/error.h"

namespace orventa::image::testimg {

struct rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const rgba&) const = default;
};
using pixelFn = std::function<rgba(int x, int y)>;

// --- PNG ------------------------------------------------------------------

struct pngOptions {
  int colorType = PNG_COLOR_TYPE_RGB_ALPHA;  // RGB, RGB_ALPHA, GRAY, GRAY_ALPHA
  int bitDepth = 8;                          // 8 or 16
  bool interlace = false;
};

inline void pngAppend(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
inline void pngFlush(png_structp) {}

inline std::string makePng(int w, int h, const pixelFn& px, pngOptions o = {}) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  int channels = 0;
  switch (o.colorType) {
    case PNG_COLOR_TYPE_RGB: channels = 3; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: channels = 4; break;
    case PNG_COLOR_TYPE_GRAY: channels = 1; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: channels = 2; break;
    default: throw std::logic_error("colour type");
  }
  const int bytes = o.bitDepth / 8;
  std::vector<std::vector<png_byte>> rows(static_cast<std::size_t>(h),
                                          std::vector<png_byte>(static_cast<std::size_t>(w * channels * bytes)));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const rgba c = px(x, y);
      const std::uint8_t all[4] = {c.r, c.g, c.b, c.a};
      std::uint8_t vals[4];
      if (channels >= 3) {
        std::memcpy(vals, all, 4);
      } else {
        vals[0] = c.r;
        vals[1] = c.a;
      }
      for (int ch = 0; ch < channels; ++ch) {
        png_byte* p = &rows[static_cast<std::size_t>(y)][static_cast<std::size_t>((x * channels + ch) * bytes)];
        if (bytes == 1) {
          p[0] = vals[ch];
        } else {  // 16 bits, big-endian: the value repeated in both bytes
          p[0] = vals[ch];
          p[1] = vals[ch];
        }
      }
    }
  }
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png write failed");
  png_set_write_fn(png, &out, pngAppend, pngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), o.bitDepth, o.colorType,
               o.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_bytep> ptrs;
  for (auto& r : rows) ptrs.push_back(r.data());
  png_write_image(png, ptrs.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A PNG chunk with its length and CRC.
inline std::string pngChunk(const std::string& type, const std::string& data) {
  std::string out;
  const std::uint32_t n = static_cast<std::uint32_t>(data.size());
  out += static_cast<char>(n >> 24), out += static_cast<char>(n >> 16), out += static_cast<char>(n >> 8),
      out += static_cast<char>(n);
  out += type + data;
  const std::string crcInput = type + data;
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(crcInput.data()), static_cast<uInt>(crcInput.size())));
  out += static_cast<char>(crc >> 24), out += static_cast<char>(crc >> 16), out += static_cast<char>(crc >> 8),
      out += static_cast<char>(crc);
  return out;
}

// A well-formed PNG whose header claims w x h pixels, with a small deflate
// stream of zero rows that would expand to the whole claimed size.
inline std::string pngClaiming(std::uint32_t w, std::uint32_t h) {
  std::string ihdr;
  for (std::uint32_t v : {w, h}) {
    ihdr += static_cast<char>(v >> 24), ihdr += static_cast<char>(v >> 16), ihdr += static_cast<char>(v >> 8),
        ihdr += static_cast<char>(v);
  }
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  // 1 MiB of zeros compressed: a bomb's opening.
  std::string zeros(1 << 20, '\0');
  uLongf len = compressBound(static_cast<uLong>(zeros.size()));
  std::string z(len, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(zeros.data()),
           static_cast<uLong>(zeros.size()));
  z.resize(len);
  return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IDAT", z) + pngChunk("IEND", "");
}

// --- JPEG -----------------------------------------------------------------

struct jpegOptions {
  int quality = 95;
  bool progressive = false;
  bool gray = false;
  bool cmyk = false;  // every pixel written as the four bytes r, g, b, a
  // Luma samples per chroma sample, across and down (2, 2: the usual 4:2:0).
  int lumaH = 2, lumaV = 2;
};

struct jpegError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};
[[noreturn]] inline void jpegFail(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<jpegError*>(cinfo->err)->jump, 1); }

inline std::string makeJpeg(int w, int h, const pixelFn& px, jpegOptions o = {}) {
  const int comps = o.gray ? 1 : (o.cmyk ? 4 : 3);
  std::vector<std::uint8_t> pix(static_cast<std::size_t>(w * h * comps));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const rgba c = px(x, y);
      std::uint8_t* p = &pix[static_cast<std::size_t>((y * w + x) * comps)];
      if (o.gray) {
        p[0] = c.r;
      } else {
        p[0] = c.r, p[1] = c.g, p[2] = c.b;
        if (o.cmyk) p[3] = c.a;
      }
    }
  }
  jpeg_compress_struct cinfo;
  jpegError err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jpegFail;
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buf);
    throw std::runtime_error("jpeg write failed");
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = static_cast<JDIMENSION>(w);
  cinfo.image_height = static_cast<JDIMENSION>(h);
  cinfo.input_components = comps;
  cinfo.in_color_space = o.gray ? JCS_GRAYSCALE : (o.cmyk ? JCS_CMYK : JCS_RGB);
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, o.quality, TRUE);
  if (comps == 3) {
    cinfo.comp_info[0].h_samp_factor = o.lumaH;
    cinfo.comp_info[0].v_samp_factor = o.lumaV;
  }
  if (o.progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = &pix[static_cast<std::size_t>(cinfo.next_scanline) * static_cast<std::size_t>(w * comps)];
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buf), size);
  jpeg_destroy_compress(&cinfo);
  std::free(buf);
  return out;
}

// Width and height from a JPEG's header (0, 0 when it has none).
inline std::pair<int, int> jpegSize(const std::string& data) {
  jpeg_decompress_struct cinfo;
  jpegError err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jpegFail;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return {0, 0};
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&cinfo, TRUE);
  const std::pair<int, int> wh{static_cast<int>(cinfo.image_width), static_cast<int>(cinfo.image_height)};
  jpeg_destroy_decompress(&cinfo);
  return wh;
}

// A small real JPEG whose frame header is changed to claim w x h pixels.
inline std::string jpegClaiming(std::uint16_t w, std::uint16_t h) {
  std::string s = makeJpeg(16, 16, [](int, int) { return rgba{90, 90, 90, 255}; });
  const std::size_t sof = s.find("\xff\xc0");
  if (sof == std::string::npos) throw std::logic_error("no SOF0");
  s[sof + 5] = static_cast<char>(h >> 8), s[sof + 6] = static_cast<char>(h & 0xff);
  s[sof + 7] = static_cast<char>(w >> 8), s[sof + 8] = static_cast<char>(w & 0xff);
  return s;
}

// --- GIF ------------------------------------------------------------------

struct gifFrame {
  int left = 0, top = 0, width = 0, height = 0;
  std::vector<std::uint8_t> indexes;  // width * height, row by row
  int transparent = -1;
  bool interlace = false;
};

inline int gifAppend(GifFileType* gif, const GifByteType* data, int n) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  return n;
}

// A GIF89a with a global palette (colours by index) and the frames given.
inline std::string makeGif(int screenW, int screenH, const std::vector<rgba>& palette,
                           const std::vector<gifFrame>& frames) {
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, gifAppend, &err);
  if (gif == nullptr) throw std::runtime_error("gif open failed");
  int bits = 1;
  while ((1 << bits) < static_cast<int>(palette.size())) ++bits;
  std::vector<GifColorType> colours(static_cast<std::size_t>(1 << bits));
  for (std::size_t i = 0; i < palette.size(); ++i) colours[i] = {palette[i].r, palette[i].g, palette[i].b};
  ColorMapObject* map = GifMakeMapObject(1 << bits, colours.data());
  EGifSetGifVersion(gif, true);
  if (EGifPutScreenDesc(gif, screenW, screenH, bits, 0, map) == GIF_ERROR) throw std::runtime_error("gif screen");
  for (const gifFrame& f : frames) {
    if (f.transparent >= 0) {
      const GifByteType gce[4] = {0x01, 0, 0, static_cast<GifByteType>(f.transparent)};
      EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, gce);
    }
    if (EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlace, nullptr) == GIF_ERROR) {
      throw std::runtime_error("gif image desc");
    }
    // giflib takes rows in file order: interlaced frames in pass order.
    // A frame without pixels has no lines to write (giflib would read
    // from a null line).
    std::vector<int> order;
    if (f.width == 0 || f.height == 0) {
    } else if (f.interlace) {
      for (auto [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}}) {
        for (int y = start; y < f.height; y += step) order.push_back(y);
      }
    } else {
      for (int y = 0; y < f.height; ++y) order.push_back(y);
    }
    for (int y : order) {
      std::vector<GifPixelType> line(f.indexes.begin() + y * f.width, f.indexes.begin() + (y + 1) * f.width);
      if (EGifPutLine(gif, line.data(), f.width) == GIF_ERROR) throw std::runtime_error("gif line");
    }
  }
  GifFreeMapObject(map);
  EGifCloseFile(gif, &err);
  return out;
}

// GIF header and screen with a palette, then the trailer: no frame at all.
inline std::string gifWithoutFrames() {
  std::string s("GIF89a", 6);
  s += std::string("\x0a\x00\x0a\x00\x80\x00\x00", 7);  // 10 x 10, global table of 2 colours
  s += std::string("\x00\x00\x00\xff\xff\xff", 6);
  s += ';';
  return s;
}

// A 2 x 1 GIF with a table of two colours whose pixels both use index 3
// (encoders mask indexes to the table, so this one is written by hand: LZW
// codes clear, 3, 3, end, three bits each).
inline std::string gifWithPixelBeyondTable() {
  std::string s("GIF89a", 6);
  s += std::string("\x02\x00\x01\x00\x80\x00\x00", 7);
  s += std::string("\x00\x00\x00\xff\xff\xff", 6);
  s += std::string("\x2c\x00\x00\x00\x00\x02\x00\x01\x00\x00", 10);
  s += std::string("\x02\x02\xdc\x0a\x00", 5);
  s += ';';
  return s;
}

}  // namespace orventa::image::testimg
