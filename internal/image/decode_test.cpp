/*
 * Tests the thumbnail decoder end to end. Fixtures encode synthetic JPEG, PNG and GIF pictures,
 * bytesReader streams them in short reads, and the results are checked pixel by pixel against the
 * source pixel that nearest-neighbour sampling must pick. Most pictures paint each pixel with a
 * colour derived from its own coordinates, so a pixel taken from the wrong place shows as a wrong
 * value. Further cases pin thumbnail sizes, colour conversion, premultiplied alpha, refusal of
 * hostile input, error texts, cancellation and read errors.
 */
#include "internal/image/decode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/image/fixtures_test.h"

namespace orventa::image {
namespace {

using testimg::rgba;

// Source bytes as a stream.
class bytesReader final : public Reader {
 public:
  explicit bytesReader(std::string data, std::size_t chunk = 1000) : data_(std::move(data)), chunk_(chunk) {}
  // Hands out at most chunk_ bytes per call and returns 0 once every byte is served, which is how
  // the end of the stream shows.
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    const std::size_t k = std::min({n, chunk_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t chunk_;  // short reads, as a socket or pipe would give
  std::size_t pos_ = 0;
};

// Decodes from short reads with a fresh background context that nothing here cancels, so only the
// bytes decide the outcome.
Result<rgbaPicture> decode(std::string data) {
  bytesReader r(std::move(data));
  return decodeThumbnail(Context::Background(), r);
}

// Pixels are packed RGBA in rows of width*4 bytes with no padding, so pixel (x, y) starts at byte
// (y*width + x)*4.
rgba at(const rgbaPicture& p, int x, int y) {
  const std::uint8_t* s = &p.pix[static_cast<std::size_t>((y * p.width + x) * 4)];
  return {s[0], s[1], s[2], s[3]};
}

// A colour that tells where it came from.
rgba coordinate(int x, int y) {
  // Red and green carry the low bytes of x and y, and blue their higher bits (x's in the low four
  // bits, y's in the high four), so every position up to 4095 on a side gets its own colour;
  // coordinate(643, 300) is (131, 44, 18, 255).
  return {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), static_cast<std::uint8_t>((x >> 8) | ((y >> 8) << 4)),
          255};
}

TEST(ThumbnailSize, ScalesTheLongerSideTo320AndTruncates) {
  struct tc {
    std::int64_t w, h, tw, th;
  };
  // Expected sizes truncate rather than round: 641x480 gives 480*320/641 = 239.6, so 239. For
  // 5000x10 the short side would be 0.64 but stays at one row, and pictures within 320 on both
  // sides keep their size.
  for (const tc& c : std::vector<tc>{{4000, 3000, 320, 240},
                                     {1920, 1080, 320, 180},
                                     {641, 480, 320, 239},
                                     {5000, 10, 320, 1},
                                     {10, 5000, 1, 320},
                                     {321, 1, 320, 1},
                                     {581, 400, 319, 220},
                                     {320, 320, 320, 320},
                                     {100, 50, 100, 50},
                                     {1, 1, 1, 1}}) {
    const thumbSize t = thumbnailSize(c.w, c.h);
    EXPECT_EQ(t.width, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(t.height, c.th) << c.w << "x" << c.h;
  }
}

// Every target pixel must be the source pixel at the top-left corner of
// its cell, whatever path the rows took through the decoder.
void expectSampled(const rgbaPicture& p, int w, int h) {
  const thumbSize t = thumbnailSize(w, h);
  ASSERT_EQ(p.width, t.width);
  ASSERT_EQ(p.height, t.height);
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      // Target x maps to source x*w/width, rounded down: with w = 1000 and a 320 wide thumbnail,
      // target 1 reads source 3 (from 3.125) and target 319 reads source 996.
      const int sx = static_cast<int>(static_cast<std::int64_t>(x) * w / p.width);
      const int sy = static_cast<int>(static_cast<std::int64_t>(y) * h / p.height);
      ASSERT_EQ(at(p, x, y), coordinate(sx, sy)) << "target " << x << "," << y;
    }
  }
}

TEST(DecodeThumbnail, PngSamplesNearestNeighbourAnchoredTopLeft) {
  struct tc {
    const char* name;
    int w, h;
    testimg::pngOptions opts;
  };
  // Cases cover 8 and 16 bit samples, with and without alpha, and Adam7 interlacing, where rows
  // arrive in several passes instead of top to bottom; the 7x5 picture is below thumbnail size and
  // keeps every pixel.
  for (const tc& c : std::vector<tc>{
           {"rgba8", 1000, 701, {}},
           {"rgb8 interlaced", 643, 999, {PNG_COLOR_TYPE_RGB, 8, true}},
           {"rgba16", 700, 333, {PNG_COLOR_TYPE_RGB_ALPHA, 16, false}},
           {"rgb16 interlaced", 333, 700, {PNG_COLOR_TYPE_RGB, 16, true}},
           {"small interlaced kept as is", 7, 5, {PNG_COLOR_TYPE_RGB, 8, true}},
       }) {
    SCOPED_TRACE(c.name);
    auto pic = decode(testimg::makePng(c.w, c.h, coordinate, c.opts));
    ASSERT_TRUE(pic.has_value()) << pic.error().message();
    expectSampled(*pic, c.w, c.h);
  }
}

TEST(DecodeThumbnail, GrayPngBecomesGreyRgb) {
  auto pic = decode(testimg::makePng(40, 30, [](int x, int) { return rgba{static_cast<std::uint8_t>(x * 6), 0, 0, 255}; },
                                     {PNG_COLOR_TYPE_GRAY, 8, false}));
  ASSERT_TRUE(pic.has_value()) << pic.error().message();
  // The 40x30 picture is not scaled, so target (10, 3) is source (10, 3), whose grey level is 10*6
  // = 60 in all three channels.
  EXPECT_EQ(at(*pic, 10, 3), (rgba{60, 60, 60, 255}));
}

TEST(DecodeThumbnail, AlphaIsPremultiplied) {
  // Left third fully transparent red, middle half-transparent orange,
  // right third opaque blue.
  const auto px = [](int x, int) -> rgba {
    if (x < 10) return {255, 0, 0, 0};
    if (x < 20) return {255, 100, 0, 128};
    return {0, 0, 255, 255};
  };
  // Colours come back multiplied by their alpha: 100*128/255 = 50.2 gives the orange's green of
  // 50, and a fully transparent pixel becomes all zeros whatever its colour. The 30x4 picture is
  // not scaled, so each probe reads its own source pixel.
  for (int depth : {8, 16}) {
    auto pic = decode(testimg::makePng(30, 4, px, {PNG_COLOR_TYPE_RGB_ALPHA, depth, false}));
    ASSERT_TRUE(pic.has_value()) << pic.error().message();
    EXPECT_EQ(at(*pic, 2, 1), (rgba{0, 0, 0, 0})) << depth;
    EXPECT_EQ(at(*pic, 15, 1), (rgba{128, 50, 0, 128})) << depth;
    EXPECT_EQ(at(*pic, 25, 1), (rgba{0, 0, 255, 255})) << depth;
  }
}

TEST(DecodeThumbnail, JpegSizesAndColours) {
  // Flat colour blocks survive lossy coding closely enough to compare.
  const auto blocks = [](int x, int y) -> rgba {
    if (y < 400) return x < 600 ? rgba{230, 20, 20, 255} : rgba{20, 200, 40, 255};
    return rgba{30, 40, 220, 255};
  };
  const auto near = [](rgba a, rgba b) {
    return std::abs(a.r - b.r) <= 6 && std::abs(a.g - b.g) <= 6 && std::abs(a.b - b.b) <= 6 && a.a == b.a;
  };
  for (bool progressive : {false, true}) {
    auto pic = decode(testimg::makeJpeg(1200, 800, blocks, {90, progressive, false, false}));
    ASSERT_TRUE(pic.has_value()) << pic.error().message();
    // 1200x800 becomes 320x213, since 800*320/1200 = 213.3. The probes read source (150, 150),
    // which is red; (1125, 150), which is green because 1125 is past 600; and (375, 751), which is
    // blue because 751 is past 400.
    ASSERT_EQ(pic->width, 320);
    ASSERT_EQ(pic->height, 213);
    EXPECT_TRUE(near(at(*pic, 40, 40), {230, 20, 20, 255}));
    EXPECT_TRUE(near(at(*pic, 300, 40), {20, 200, 40, 255}));
    EXPECT_TRUE(near(at(*pic, 100, 200), {30, 40, 220, 255}));
  }

  // A grey JPEG's single channel must come out equal in R, G and B, and within 2 of the encoded
  // level.
  auto gray = decode(testimg::makeJpeg(50, 40, [](int, int) { return rgba{128, 0, 0, 255}; }, {90, false, true, false}));
  ASSERT_TRUE(gray.has_value()) << gray.error().message();
  const rgba g = at(*gray, 5, 5);
  EXPECT_NEAR(g.r, 128, 2);
  EXPECT_EQ(g.r, g.g);
  EXPECT_EQ(g.g, g.b);

  // libjpeg writes CMYK with an Adobe marker: ink values stored inverted,
  // so all 255 means no ink, white.
  auto cmyk = decode(testimg::makeJpeg(32, 32, [](int, int) { return rgba{255, 255, 255, 255}; }, {90, false, false, true}));
  ASSERT_TRUE(cmyk.has_value()) << cmyk.error().message();
  EXPECT_GE(at(*cmyk, 4, 4).r, 250);
  EXPECT_GE(at(*cmyk, 4, 4).b, 250);
}

// What the thumbnail of a JPEG must hold: libjpeg's own full decode (chroma
// taken from the sample covering each pixel, no fancy upsampling), sampled
// nearest-neighbour at each target cell's top-left corner.
std::vector<std::uint8_t> sampledFullDecode(const std::string& data, int tw, int th) {
  jpeg_decompress_struct cinfo;
  testimg::jpegError err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = testimg::jpegFail;
  // A libjpeg error returns control here through err.jump. The empty result then fails the
  // caller's size check instead of crashing the test.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return {};
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_EXT_RGBA;
  // Fancy upsampling interpolates chroma between samples; with it off, each pixel takes the chroma
  // sample covering it, which is what the expected thumbnail needs.
  cinfo.do_fancy_upsampling = FALSE;
  jpeg_start_decompress(&cinfo);
  const std::size_t w = cinfo.output_width, h = cinfo.output_height;
  std::vector<std::uint8_t> full(w * h * 4);
  while (cinfo.output_scanline < h) {
    JSAMPROW row = &full[cinfo.output_scanline * w * 4];
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(tw * th * 4));
  for (int y = 0; y < th; ++y) {
    for (int x = 0; x < tw; ++x) {
      const std::size_t sx = static_cast<std::size_t>(x) * w / static_cast<std::size_t>(tw);
      const std::size_t sy = static_cast<std::size_t>(y) * h / static_cast<std::size_t>(th);
      std::memcpy(&out[static_cast<std::size_t>((y * tw + x) * 4)], &full[(sy * w + sx) * 4], 4);
    }
  }
  return out;
}

TEST(DecodeThumbnail, JpegPixelsEqualTheSampledFullDecode) {
  // Busy colour everywhere, so any pixel taken from the wrong place or
  // converted differently shows.
  const auto busy = [](int x, int y) -> rgba {
    return {static_cast<std::uint8_t>(x * 7 + y * 3), static_cast<std::uint8_t>((x ^ y) * 5),
            static_cast<std::uint8_t>(x * y + 40), 255};
  };
  struct shape {
    const char* name;
    int w, h;
    testimg::jpegOptions o;
  };
  // The last two numbers pick the chroma layout named in each case, across and then down. Sizes
  // such as 1003x701 are not multiples of the block size, so they leave partial blocks on the
  // right and bottom edges.
  const shape cases[] = {
      {"4:2:0", 1003, 701, {90, false, false, false, 2, 2}},
      {"4:2:2", 900, 333, {90, false, false, false, 2, 1}},
      {"4:4:0", 333, 900, {90, false, false, false, 1, 2}},
      {"4:4:4", 641, 479, {90, false, false, false, 1, 1}},
      {"4:2:0 progressive", 800, 600, {85, true, false, false, 2, 2}},
      {"grey", 700, 500, {90, false, true, false, 1, 1}},
      {"smaller than a thumbnail", 37, 21, {90, false, false, false, 2, 2}},
  };
  for (const shape& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = testimg::makeJpeg(c.w, c.h, busy, c.o);
    auto pic = decode(data);
    ASSERT_TRUE(pic.has_value()) << pic.error().message();
    const auto want = sampledFullDecode(data, pic->width, pic->height);
    ASSERT_EQ(want.size(), pic->pix.size());
    std::size_t differing = 0;
    // Differing bytes are counted rather than asserted one by one, so a mismatch reports in a
    // single line how many bytes are off.
    for (std::size_t i = 0; i < want.size(); ++i) differing += want[i] != pic->pix[i];
    EXPECT_EQ(differing, 0u);
  }
}

TEST(DecodeThumbnail, GifTakesTheFirstFrameWithItsTransparency) {
  const std::vector<rgba> palette = {{0, 0, 0, 255}, {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}};
  // The 4x3 frame sits at (2, 1) on a 10x10 screen, with index 0 transparent. Its indexes run row
  // by row, so (3, 0) is index 0, (2, 1) is index 2 and (3, 2) is index 1. The second frame, all
  // green, must not show.
  testimg::gifFrame first{2, 1, 4, 3, {1, 2, 3, 0, 0, 1, 2, 3, 3, 3, 1, 1}, /*transparent*/ 0, false};
  testimg::gifFrame second{0, 0, 10, 10, std::vector<std::uint8_t>(100, 2), -1, false};
  auto pic = decode(testimg::makeGif(10, 10, palette, {first, second}));
  ASSERT_TRUE(pic.has_value()) << pic.error().message();
  // The picture is the frame's own rectangle.
  ASSERT_EQ(pic->width, 4);
  ASSERT_EQ(pic->height, 3);
  EXPECT_EQ(at(*pic, 0, 0), (rgba{255, 0, 0, 255}));
  EXPECT_EQ(at(*pic, 3, 0), (rgba{0, 0, 0, 0}));  // the transparent index
  EXPECT_EQ(at(*pic, 2, 1), (rgba{0, 255, 0, 255}));
  EXPECT_EQ(at(*pic, 3, 2), (rgba{255, 0, 0, 255}));
}

TEST(DecodeThumbnail, InterlacedGifRowsLandInPlace) {
  std::vector<rgba> palette;
  for (int i = 0; i < 256; ++i) palette.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i), 7, 255});
  const int w = 400, h = 333;
  // Interlaced GIF rows arrive in four passes, not in order. 400x333 scales to 320x266
  // (333*320/400 = 266.4), and each target must hold the palette colour of its source index; for
  // example, target (1, 1) reads source (1, 1), which is index 20.
  testimg::gifFrame f{0, 0, w, h, {}, -1, true};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) f.indexes.push_back(static_cast<std::uint8_t>((x * 7 + y * 13) % 256));
  }
  auto pic = decode(testimg::makeGif(w, h, palette, {f}));
  ASSERT_TRUE(pic.has_value()) << pic.error().message();
  ASSERT_EQ(pic->width, 320);
  ASSERT_EQ(pic->height, 266);
  for (int y = 0; y < pic->height; ++y) {
    for (int x = 0; x < pic->width; ++x) {
      const int sx = x * w / pic->width, sy = y * h / pic->height;
      const auto i = static_cast<std::uint8_t>((sx * 7 + sy * 13) % 256);
      ASSERT_EQ(at(*pic, x, y), (rgba{i, static_cast<std::uint8_t>(255 - i), 7, 255})) << x << "," << y;
    }
  }
}

// Hostile and broken input: every case ends in an error value, quickly and
// without a large allocation (the sanitizer build would report a crash or
// an allocation beyond its limit).
TEST(DecodeThumbnail, RefusesHostileAndBrokenPictures) {
  const std::string good = testimg::makeJpeg(64, 48, coordinate);
  struct tc {
    const char* name;
    std::string data;
    const Error* want;  // nullptr: any error that lets ffmpeg try next
  };
  // The limits, as the error text below spells out, are 100 megapixels and 65535 pixels a side.
  // 20000x20000 is 400 megapixels and 70000x1 is too wide, while 3000x3000 is within the limits
  // and must fail on its data instead of being refused as too large.
  const std::vector<tc> cases = {
      {"png claiming 100000 x 100000", testimg::pngClaiming(100000, 100000), &ErrImageTooLarge},
      {"png claiming 20000 x 20000", testimg::pngClaiming(20000, 20000), &ErrImageTooLarge},
      {"png claiming 70000 x 1", testimg::pngClaiming(70000, 1), &ErrImageTooLarge},
      {"png claiming 3000 x 3000 with 1 MiB of data", testimg::pngClaiming(3000, 3000), nullptr},
      {"png claiming 0 x 5", testimg::pngClaiming(0, 5), nullptr},
      {"jpeg claiming 65500 x 65500", testimg::jpegClaiming(65500, 65500), &ErrImageTooLarge},
      {"jpeg cut in half", good.substr(0, good.size() / 2), nullptr},
      {"jpeg cut after the header", good.substr(0, 200), nullptr},
      {"jpeg start marker only", std::string("\xff\xd8", 2), nullptr},
      {"gif without frames", testimg::gifWithoutFrames(), nullptr},
      {"gif frame of zero width",
       testimg::makeGif(4, 4, {{0, 0, 0, 255}, {9, 9, 9, 255}}, {{0, 0, 0, 4, {}, -1, false}}),
       &ErrInvalidImageDimensions},
      {"gif frame outside the screen",
       testimg::makeGif(4, 4, {{0, 0, 0, 255}, {9, 9, 9, 255}}, {{2, 2, 4, 4, std::vector<std::uint8_t>(16, 1), -1, false}}),
       nullptr},
      {"gif pixel beyond the colour table", testimg::gifWithPixelBeyondTable(), nullptr},
      {"gif cut after the header", testimg::gifWithoutFrames().substr(0, 8), nullptr},
      {"text", "hello, not a picture", &ErrUnknownImageFormat},
      {"empty", "", &ErrUnknownImageFormat},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    auto pic = decode(c.data);
    ASSERT_FALSE(pic.has_value());
    if (c.want != nullptr) {
      EXPECT_TRUE(pic.error().Is(*c.want)) << pic.error().message();
      // Unknown format is the one expected error that stays non-final, so another decoder may
      // still try the bytes.
      EXPECT_EQ(isFinalDecodeError(pic.error()), !c.want->Is(ErrUnknownImageFormat));
    } else {
      EXPECT_FALSE(isFinalDecodeError(pic.error())) << pic.error().message();
    }
  }
}

TEST(DecodeThumbnail, ErrorTexts) {
  struct tc {
    std::string data, message;
  };
  // Messages are compared whole, including the pixel counts in the size error and the jpeg: prefix
  // ahead of libjpeg's own text.
  for (const tc& c : std::vector<tc>{
           {testimg::pngClaiming(100000, 100000),
            "100000 x 100000 pixels: picture exceeds the limit of 100 megapixels or 65535 pixels a side"},
           {testimg::gifWithPixelBeyondTable(), "gif: invalid pixel value"},
           {testimg::gifWithoutFrames(), "gif: no image"},
           {std::string("\xff\xd8", 2), "jpeg: Premature end of input file"},
       }) {
    auto pic = decode(c.data);
    ASSERT_FALSE(pic.has_value());
    EXPECT_EQ(pic.error().message(), c.message);
  }
}

TEST(DecodeThumbnail, StopsWhenTheContextEnds) {
  const Context ctx = Context::Background();
  // The context is cancelled before the call, so even the 8x8 GIF must end with ErrCanceled rather
  // than a picture.
  ctx.Cancel();
  for (const std::string& data : {testimg::makePng(600, 600, coordinate), testimg::makeGif(
                                                                              8, 8, {{0, 0, 0, 255}, {1, 1, 1, 255}},
                                                                              {{0, 0, 8, 8, std::vector<std::uint8_t>(64, 1), -1, false}}),
                                  testimg::makeJpeg(600, 600, coordinate, {90, true, false, false})}) {
    bytesReader r(data);
    auto pic = decodeThumbnail(ctx, r);
    ASSERT_FALSE(pic.has_value());
    EXPECT_TRUE(pic.error().Is(ErrCanceled)) << pic.error().message();
  }
}

TEST(DecodeThumbnail, ReadErrorsAreReported) {
  // Serves the first bytes of a real file, then fails.
  class failing final : public Reader {
   public:
    explicit failing(std::string head) : head_(std::move(head)) {}
    Result<std::size_t> Read(char* buf, std::size_t n) override {
      // Fails on the first read after the head is used up, instead of signalling the end of the
      // stream with 0.
      if (pos_ == head_.size()) return Fail("read /x: input/output error");
      const std::size_t k = std::min(n, head_.size() - pos_);
      std::memcpy(buf, head_.data() + pos_, k);
      pos_ += k;
      return k;
    }

   private:
    std::string head_;
    std::size_t pos_ = 0;
  };
  const std::string gif = testimg::makeGif(8, 8, {{0, 0, 0, 255}, {1, 1, 1, 255}},
                                           {{0, 0, 8, 8, std::vector<std::uint8_t>(64, 1), -1, false}});
  // Each head is longer than the eight sniffed bytes, so the failing read happens inside the
  // decoder, and its text must survive into the returned error.
  for (const std::string& head : {testimg::makePng(50, 50, coordinate).substr(0, 60),
                                  testimg::makeJpeg(50, 50, coordinate).substr(0, 100), gif.substr(0, 20)}) {
    failing r(head);
    auto pic = decodeThumbnail(Context::Background(), r);
    ASSERT_FALSE(pic.has_value());
    EXPECT_NE(pic.error().message().find("input/output error"), std::string::npos) << pic.error().message();
  }
}

}  // namespace
}  // namespace orventa::image
