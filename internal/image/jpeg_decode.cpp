// JPEG through libjpeg-turbo. libjpeg reports fatal errors by calling
// error_exit, which must not return: it longjmps back to decodeRun. Every
// object that decodeRun and the callbacks below touch lives in the jpegJob
// (owned by decodeJpeg, outside the jump), decodeRun itself has no locals
// that change after setjmp, and no object with a destructor is alive in
// any frame a longjmp leaves.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>

#include "internal/image/decoders.h"

namespace orventa::image {

namespace {

// libjpeg's limit on memory for one picture (a progressive picture keeps
// its coefficients, about 3 bytes a pixel at 4:2:0, for the whole image).
constexpr long kJpegMemoryLimit = 400L << 20;
// A progressive picture made of thousands of tiny scans takes long to
// decode; real encoders write about ten.
constexpr int kJpegMaxScans = 500;
constexpr std::size_t kInputBuffer = 64 << 10;

struct jpegJob {
  jpeg_decompress_struct cinfo;
  struct errorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
  } err;
  jpeg_source_mgr src;
  jpeg_progress_mgr progress;

  Reader* in = nullptr;
  const Context* ctx = nullptr;
  thumbnailSampler* out = nullptr;
  unsigned char input[kInputBuffer];
  std::vector<std::uint8_t> row;  // one decoded row
  // Raw planes of one row of MCUs: each component's rows, undecoded
  // colour, chroma at its own (smaller) resolution.
  std::vector<std::uint8_t> planes;
  std::vector<JSAMPROW> planeRows;

  decodeFailure failed = decodeFailure::none;
  sampleStart start = sampleStart::ok;
  char message[JMSG_LENGTH_MAX] = {};
  std::string readError;
};

jpegJob* jobOf(j_common_ptr cinfo) { return static_cast<jpegJob*>(cinfo->client_data); }

[[noreturn]] void onError(j_common_ptr cinfo) {
  jpegJob* job = jobOf(cinfo);
  if (job->failed == decodeFailure::none) {
    job->failed = decodeFailure::library;
    (*cinfo->err->format_message)(cinfo, job->message);
  }
  std::longjmp(job->err.jump, 1);
}

// Warnings (corrupt data the library can live with) are not reported.
void onMessage(j_common_ptr) {}

void initSource(j_decompress_ptr) {}

boolean fillInput(j_decompress_ptr cinfo) {
  jpegJob* job = jobOf(reinterpret_cast<j_common_ptr>(cinfo));
  const long n = readFull(*job->in, job->input, sizeof job->input, &job->readError);
  if (n < 0) {
    job->failed = decodeFailure::read;
    ERREXIT(cinfo, JERR_FILE_READ);
  }
  // A file that ends early is an error, not a picture with a grey rest.
  if (n == 0) ERREXIT(cinfo, JERR_INPUT_EOF);
  cinfo->src->next_input_byte = job->input;
  cinfo->src->bytes_in_buffer = static_cast<std::size_t>(n);
  return TRUE;
}

void skipInput(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  jpeg_source_mgr* src = cinfo->src;
  while (static_cast<std::size_t>(count) > src->bytes_in_buffer) {
    count -= static_cast<long>(src->bytes_in_buffer);
    (void)(*src->fill_input_buffer)(cinfo);
  }
  src->next_input_byte += count;
  src->bytes_in_buffer -= static_cast<std::size_t>(count);
}

void termSource(j_decompress_ptr) {}

void onProgress(j_common_ptr cinfo) {
  jpegJob* job = jobOf(cinfo);
  if (job->cinfo.input_scan_number > kJpegMaxScans) {
    job->failed = decodeFailure::library;
    std::snprintf(job->message, sizeof job->message, "too many scans (more than %d)", kJpegMaxScans);
    std::longjmp(job->err.jump, 1);
  }
  if (contextEnded(job->ctx)) {
    job->failed = decodeFailure::canceled;
    std::longjmp(job->err.jump, 1);
  }
}

bool allocRow(jpegJob* job, std::size_t bytes) noexcept {
  try {
    job->row.resize(bytes);
    return true;
  } catch (...) {
    return false;
  }
}

// Adobe CMYK files store the inks inverted; others store them plainly.
void cmykRow(jpegJob* job, std::int64_t y) noexcept {
  thumbnailSampler& out = *job->out;
  const int ty = out.targetRow(y);
  if (ty < 0) return;
  const bool inverted = job->cinfo.saw_Adobe_marker;
  const auto& cols = out.sourceColumns();
  for (int tx = 0; tx < out.targetWidth(); ++tx) {
    const std::uint8_t* s = job->row.data() + cols[static_cast<std::size_t>(tx)] * 4;
    unsigned c = s[0], m = s[1], ye = s[2], k = s[3];
    if (!inverted) c = 255 - c, m = 255 - m, ye = 255 - ye, k = 255 - k;
    out.put8(tx, ty, static_cast<std::uint8_t>(c * k / 255), static_cast<std::uint8_t>(m * k / 255),
             static_cast<std::uint8_t>(ye * k / 255), 0xff);
  }
}

// YCbCr to RGB as libjpeg-turbo's decoder does it (jdcolor.c, and its
// merged upsampler alike): fixed-point tables with 16 fraction bits, so a
// pixel converted here equals the one the library would put out.
struct yccTables {
  int crR[256], cbB[256];
  std::int32_t crG[256], cbG[256];
  yccTables() {
    constexpr int kBits = 16;
    constexpr std::int32_t kHalf = std::int32_t{1} << (kBits - 1);
    const auto fix = [](double v) { return static_cast<std::int32_t>(v * (1 << kBits) + 0.5); };
    for (int i = 0; i < 256; ++i) {
      const std::int32_t x = i - 128;
      crR[i] = static_cast<int>((fix(1.40200) * x + kHalf) >> kBits);
      cbB[i] = static_cast<int>((fix(1.77200) * x + kHalf) >> kBits);
      crG[i] = -fix(0.71414) * x;
      cbG[i] = -fix(0.34414) * x + kHalf;
    }
  }
};

std::uint8_t clamp8(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Whether the picture can be read as raw planes and sampled here: grey, or
// YCbCr whose chroma covers one or two luma samples each way. Only the
// sampled pixels are then converted, none upsampled: the same pixels the
// full output would hold (chroma taken from the sample that covers each
// pixel, as without fancy upsampling), at a fraction of the work.
bool rawSamplingFits(const jpeg_decompress_struct& cinfo) {
  if (cinfo.num_components == 1) return cinfo.jpeg_color_space == JCS_GRAYSCALE;
  if (cinfo.num_components != 3 || cinfo.jpeg_color_space != JCS_YCbCr) return false;
  const jpeg_component_info* c = cinfo.comp_info;
  if (c[0].h_samp_factor > 2 || c[0].v_samp_factor > 2) return false;
  for (int i = 1; i < 3; ++i) {
    if (c[i].h_samp_factor != 1 || c[i].v_samp_factor != 1) return false;
  }
  return true;
}

bool allocPlanes(jpegJob* job) noexcept {
  const jpeg_decompress_struct& cinfo = job->cinfo;
  std::size_t bytes = 0, rows = 0;
  for (int i = 0; i < cinfo.num_components; ++i) {
    const jpeg_component_info& c = cinfo.comp_info[i];
    bytes += static_cast<std::size_t>(c.width_in_blocks) * DCTSIZE * c.v_samp_factor * DCTSIZE;
    rows += static_cast<std::size_t>(c.v_samp_factor) * DCTSIZE;
  }
  try {
    job->planes.resize(bytes);
    job->planeRows.resize(rows);
  } catch (...) {
    return false;
  }
  std::uint8_t* at = job->planes.data();
  std::size_t r = 0;
  for (int i = 0; i < cinfo.num_components; ++i) {
    const jpeg_component_info& c = cinfo.comp_info[i];
    const std::size_t stride = static_cast<std::size_t>(c.width_in_blocks) * DCTSIZE;
    for (int k = 0; k < c.v_samp_factor * DCTSIZE; ++k, ++r, at += stride) job->planeRows[r] = at;
  }
  return true;
}

// Reads the picture one row of MCUs at a time as raw planes and converts
// the sampled pixels of the sampled rows.
void rawRows(jpegJob* job) {
  static const yccTables tables;
  jpeg_decompress_struct& cinfo = job->cinfo;
  thumbnailSampler& out = *job->out;
  const int maxV = cinfo.max_v_samp_factor, maxH = cinfo.max_h_samp_factor;
  const int lines = maxV * DCTSIZE;
  JSAMPARRAY comps[3] = {};
  std::size_t r = 0;
  for (int i = 0; i < cinfo.num_components; ++i) {
    comps[i] = job->planeRows.data() + r;
    r += static_cast<std::size_t>(cinfo.comp_info[i].v_samp_factor) * DCTSIZE;
  }
  const auto& cols = out.sourceColumns();
  const bool grey = cinfo.num_components == 1;
  while (cinfo.output_scanline < cinfo.output_height) {
    const std::int64_t base = cinfo.output_scanline;
    if (jpeg_read_raw_data(&cinfo, comps, static_cast<JDIMENSION>(lines)) == 0) ERREXIT(&cinfo, JERR_INPUT_EOF);
    const std::int64_t end = std::min<std::int64_t>(base + lines, cinfo.output_height);
    for (std::int64_t y = base; y < end; ++y) {
      const int ty = out.targetRow(y);
      if (ty < 0) continue;
      const int ly = static_cast<int>(y - base);
      const JSAMPLE* yr = comps[0][ly];
      if (grey) {
        for (int tx = 0; tx < out.targetWidth(); ++tx) {
          const std::uint8_t v = yr[cols[static_cast<std::size_t>(tx)]];
          out.put8(tx, ty, v, v, v, 0xff);
        }
        continue;
      }
      const int cy = ly * cinfo.comp_info[1].v_samp_factor / maxV;
      const JSAMPLE* cbr = comps[1][cy];
      const JSAMPLE* crr = comps[2][cy];
      for (int tx = 0; tx < out.targetWidth(); ++tx) {
        const std::int64_t x = cols[static_cast<std::size_t>(tx)];
        const std::int64_t cx = x / maxH;
        const int lum = yr[x], cb = cbr[cx], cr = crr[cx];
        out.put8(tx, ty, clamp8(lum + tables.crR[cr]), clamp8(lum + ((tables.cbG[cb] + tables.crG[cr]) >> 16)),
                 clamp8(lum + tables.cbB[cb]), 0xff);
      }
    }
  }
}

// Returns normally on success; failures leave through longjmp or set
// job->failed and return.
void decodeRun(jpegJob* job) {
  job->cinfo.err = jpeg_std_error(&job->err.pub);
  job->err.pub.error_exit = onError;
  job->err.pub.output_message = onMessage;
  if (setjmp(job->err.jump)) {
    jpeg_destroy_decompress(&job->cinfo);
    return;
  }
  jpeg_create_decompress(&job->cinfo);
  job->cinfo.client_data = job;
  job->cinfo.mem->max_memory_to_use = kJpegMemoryLimit;

  job->src.init_source = initSource;
  job->src.fill_input_buffer = fillInput;
  job->src.skip_input_data = skipInput;
  job->src.resync_to_restart = jpeg_resync_to_restart;
  job->src.term_source = termSource;
  job->src.next_input_byte = nullptr;
  job->src.bytes_in_buffer = 0;
  job->cinfo.src = &job->src;
  job->progress.progress_monitor = onProgress;
  job->cinfo.progress = &job->progress;

  (void)jpeg_read_header(&job->cinfo, TRUE);
  job->start = job->out->begin(job->cinfo.image_width, job->cinfo.image_height);
  if (job->start != sampleStart::ok) {
    job->failed = decodeFailure::size;
    jpeg_destroy_decompress(&job->cinfo);
    return;
  }
  if (rawSamplingFits(job->cinfo)) {
    job->cinfo.raw_data_out = TRUE;
    jpeg_calc_output_dimensions(&job->cinfo);
    if (!allocPlanes(job)) {
      job->failed = decodeFailure::size;
      job->start = sampleStart::noMemory;
      jpeg_destroy_decompress(&job->cinfo);
      return;
    }
    (void)jpeg_start_decompress(&job->cinfo);
    rawRows(job);
    jpeg_destroy_decompress(&job->cinfo);
    return;
  }
  const bool cmyk = job->cinfo.jpeg_color_space == JCS_CMYK || job->cinfo.jpeg_color_space == JCS_YCCK;
  job->cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  // Each pixel takes the colour sample that covers it, in keeping with the
  // nearest-neighbour sampling after it; interpolating colour for a picture
  // of which most pixels are dropped would be wasted work.
  job->cinfo.do_fancy_upsampling = FALSE;
  jpeg_calc_output_dimensions(&job->cinfo);
  if (!allocRow(job, static_cast<std::size_t>(job->cinfo.output_width) * 4)) {
    job->failed = decodeFailure::size;
    job->start = sampleStart::noMemory;
    jpeg_destroy_decompress(&job->cinfo);
    return;
  }
  (void)jpeg_start_decompress(&job->cinfo);
  while (job->cinfo.output_scanline < job->cinfo.output_height) {
    const std::int64_t y = job->cinfo.output_scanline;
    JSAMPROW rows[1] = {job->row.data()};
    if (jpeg_read_scanlines(&job->cinfo, rows, 1) != 1) ERREXIT(&job->cinfo, JERR_INPUT_EOF);
    if (cmyk) {
      cmykRow(job, y);
    } else {
      job->out->row8(y, job->row.data());
    }
  }
  // Whatever follows the last row (markers, trailing bytes) is not needed.
  jpeg_destroy_decompress(&job->cinfo);
}

}  // namespace

Status decodeJpeg(const Context& ctx, Reader& in, thumbnailSampler& out) {
  auto job = std::make_unique<jpegJob>();
  job->in = &in;
  job->ctx = &ctx;
  job->out = &out;
  decodeRun(job.get());
  return decodeStatus("jpeg", job->failed, job->readError, job->start, job->message, out, ctx);
}

}  // namespace orventa::image
