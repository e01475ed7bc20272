// PNG through libpng. libpng reports fatal errors through png_error, which
// longjmps back to decodeRun: as with JPEG, all state lives in the pngJob
// outside the jump, decodeRun keeps no locals that change after setjmp, and
// no object with a destructor is alive in a frame a longjmp leaves.
//
// Interlaced pictures are read pass by pass without libpng's
// de-interlacing (which needs the whole picture in memory): each pass is a
// small picture of its own whose pixels map back to known positions.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <png.h>

#include "internal/image/decoders.h"

namespace orventa::image {

namespace {

// Ancillary chunks (text, colour profiles) are skipped beyond this size.
constexpr png_alloc_size_t kPngChunkLimit = 4 << 20;

struct pngJob {
  png_structp png = nullptr;
  png_infop info = nullptr;

  Reader* in = nullptr;
  const Context* ctx = nullptr;
  thumbnailSampler* out = nullptr;
  std::vector<std::uint8_t> row;

  decodeFailure failed = decodeFailure::none;
  sampleStart start = sampleStart::ok;
  char message[200] = {};
  std::string readError;
};

[[noreturn]] void onError(png_structp png, png_const_charp msg) {
  auto* job = static_cast<pngJob*>(png_get_error_ptr(png));
  if (job->failed == decodeFailure::none) {
    job->failed = decodeFailure::library;
    std::snprintf(job->message, sizeof job->message, "%s", msg != nullptr ? msg : "error");
  }
  png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

void readData(png_structp png, png_bytep data, png_size_t length) {
  auto* job = static_cast<pngJob*>(png_get_io_ptr(png));
  const long n = readFull(*job->in, data, length, &job->readError);
  if (n < 0) {
    job->failed = decodeFailure::read;
    png_error(png, "read failed");
  }
  if (static_cast<png_size_t>(n) != length) png_error(png, "unexpected end of file");
}

bool allocRow(pngJob* job, std::size_t bytes) noexcept {
  try {
    job->row.resize(bytes);
    return true;
  } catch (...) {
    return false;
  }
}

// One row of an interlaced pass: pass column c lies at picture column
// PNG_COL_FROM_PASS_COL(c, pass).
void passRow(pngJob* job, int pass, std::int64_t y, bool wide) noexcept {
  thumbnailSampler& out = *job->out;
  const int ty = out.targetRow(y);
  if (ty < 0) return;
  const std::int64_t start = PNG_PASS_START_COL(pass);
  const std::int64_t step = std::int64_t{1} << PNG_PASS_COL_SHIFT(pass);
  const auto& cols = out.sourceColumns();
  for (int tx = 0; tx < out.targetWidth(); ++tx) {
    const std::int64_t x = cols[static_cast<std::size_t>(tx)];
    if (x < start || (x - start) % step != 0) continue;
    const std::size_t c = static_cast<std::size_t>((x - start) / step);
    if (wide) {
      const auto* s = reinterpret_cast<const std::uint16_t*>(job->row.data()) + c * 4;
      out.put16(tx, ty, s[0], s[1], s[2], s[3]);
    } else {
      const std::uint8_t* s = job->row.data() + c * 4;
      out.put8(tx, ty, s[0], s[1], s[2], s[3]);
    }
  }
}

void decodeRun(pngJob* job) {
  job->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, job, onError, onWarning);
  if (job->png == nullptr) {
    job->failed = decodeFailure::library;
    std::snprintf(job->message, sizeof job->message, "out of memory");
    return;
  }
  job->info = png_create_info_struct(job->png);
  if (job->info == nullptr) {
    job->failed = decodeFailure::library;
    std::snprintf(job->message, sizeof job->message, "out of memory");
    png_destroy_read_struct(&job->png, nullptr, nullptr);
    return;
  }
  if (setjmp(png_jmpbuf(job->png))) {
    png_destroy_read_struct(&job->png, &job->info, nullptr);
    return;
  }
  png_set_read_fn(job->png, job, readData);
  // The size limits are the sampler's to judge, so that an oversized
  // picture is refused as such rather than failing as unreadable.
  png_set_user_limits(job->png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_chunk_malloc_max(job->png, kPngChunkLimit);
  png_read_info(job->png, job->info);

  const std::int64_t width = png_get_image_width(job->png, job->info);
  const std::int64_t height = png_get_image_height(job->png, job->info);
  job->start = job->out->begin(width, height);
  if (job->start != sampleStart::ok) {
    job->failed = decodeFailure::size;
    png_destroy_read_struct(&job->png, &job->info, nullptr);
    return;
  }

  // Every layout becomes straight RGBA, 8 or 16 bits a sample.
  const int colorType = png_get_color_type(job->png, job->info);
  const int depth = png_get_bit_depth(job->png, job->info);
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(job->png);
  if (colorType == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(job->png);
  if (png_get_valid(job->png, job->info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(job->png);
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(job->png);
  if ((colorType & PNG_COLOR_MASK_ALPHA) == 0 && png_get_valid(job->png, job->info, PNG_INFO_tRNS) == 0) {
    png_set_filler(job->png, 0xffff, PNG_FILLER_AFTER);
  }
  const bool wide = depth == 16;
  if (wide) png_set_swap(job->png);
  const bool interlaced = png_get_interlace_type(job->png, job->info) != PNG_INTERLACE_NONE;
  png_read_update_info(job->png, job->info);

  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4 * (wide ? 2 : 1);
  if (png_get_rowbytes(job->png, job->info) != rowBytes) {
    job->failed = decodeFailure::library;
    std::snprintf(job->message, sizeof job->message, "unexpected row layout");
    png_destroy_read_struct(&job->png, &job->info, nullptr);
    return;
  }
  if (!allocRow(job, rowBytes)) {
    job->failed = decodeFailure::size;
    job->start = sampleStart::noMemory;
    png_destroy_read_struct(&job->png, &job->info, nullptr);
    return;
  }

  if (!interlaced) {
    for (std::int64_t y = 0; y < height; ++y) {
      if ((y & 63) == 0 && contextEnded(job->ctx)) {
        job->failed = decodeFailure::canceled;
        png_destroy_read_struct(&job->png, &job->info, nullptr);
        return;
      }
      png_read_row(job->png, job->row.data(), nullptr);
      if (wide) {
        job->out->row16(y, reinterpret_cast<const std::uint16_t*>(job->row.data()));
      } else {
        job->out->row8(y, job->row.data());
      }
    }
  } else {
    for (int pass = 0; pass < 7; ++pass) {
      // libpng skips passes without pixels, so must this loop.
      const std::int64_t cols = PNG_PASS_COLS(width, pass);
      const std::int64_t rows = PNG_PASS_ROWS(height, pass);
      if (cols == 0 || rows == 0) continue;
      for (std::int64_t r = 0; r < rows; ++r) {
        if ((r & 63) == 0 && contextEnded(job->ctx)) {
          job->failed = decodeFailure::canceled;
          png_destroy_read_struct(&job->png, &job->info, nullptr);
          return;
        }
        png_read_row(job->png, job->row.data(), nullptr);
        passRow(job, pass, static_cast<std::int64_t>(PNG_ROW_FROM_PASS_ROW(r, pass)), wide);
      }
    }
  }
  // The chunks after the picture data are not needed.
  png_destroy_read_struct(&job->png, &job->info, nullptr);
}

}  // namespace

Status decodePng(const Context& ctx, Reader& in, thumbnailSampler& out) {
  auto job = std::make_unique<pngJob>();
  job->in = &in;
  job->ctx = &ctx;
  job->out = &out;
  decodeRun(job.get());
  return decodeStatus("png", job->failed, job->readError, job->start, job->message, out, ctx);
}

}  // namespace orventa::image
