// libjpeg's fatal errors longjmp back to encodeRun; as in the decoders,
// all state lives in the encodeJob outside the jump.
#include "internal/image/jpeg_encode.h"

#include <errno.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <memory>
#include <string>

#include <jpeglib.h>

#include "internal/common/fs.h"

namespace orventa::image {

namespace {

// Size of the buffer libjpeg fills before emptyOutput writes it out, so larger files reach fd in
// 64 KiB pieces.
constexpr std::size_t kOutputBuffer = 64 << 10;

// Holds everything encodeRun and the callbacks share. encodeJpeg allocates it on the heap, outside
// the jump, and cinfo.client_data points back to it so that jobOf can find it from inside each
// callback.
struct encodeJob {
  jpeg_compress_struct cinfo;
  struct errorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
  } err;
  jpeg_destination_mgr dest;

  const rgbaPicture* pic = nullptr;
  int quality = 0;
  int fd = -1;
  unsigned char output[kOutputBuffer];

  // Set by onError and by a failed write. When writeErrno is also nonzero, encodeJpeg reports the
  // write error instead of message.
  bool failed = false;
  int writeErrno = 0;  // set when writing to fd failed
  char message[JMSG_LENGTH_MAX] = {};
};

encodeJob* jobOf(j_common_ptr cinfo) { return static_cast<encodeJob*>(cinfo->client_data); }

[[noreturn]] void onError(j_common_ptr cinfo) {
  encodeJob* job = jobOf(cinfo);
  // Keeps the first error's text. A failed write longjmps without coming here, so no text is
  // formatted for it.
  if (!job->failed) {
    job->failed = true;
    (*cinfo->err->format_message)(cinfo, job->message);
  }
  std::longjmp(job->err.jump, 1);
}

void onMessage(j_common_ptr) {}

// Writes all of buf to fd; false with job->writeErrno set on failure.
bool writeAll(encodeJob* job, const unsigned char* buf, std::size_t n) noexcept {
  job->writeErrno = fs::WriteAll(job->fd, buf, n);
  return job->writeErrno == 0;
}

void initDestination(j_compress_ptr cinfo) {
  encodeJob* job = jobOf(reinterpret_cast<j_common_ptr>(cinfo));
  job->dest.next_output_byte = job->output;
  job->dest.free_in_buffer = sizeof job->output;
}

// libjpeg calls this when the buffer is full. The whole buffer is written regardless of
// free_in_buffer and then reset to empty. A failed write jumps straight back to encodeRun with
// writeErrno still set.
boolean emptyOutput(j_compress_ptr cinfo) {
  encodeJob* job = jobOf(reinterpret_cast<j_common_ptr>(cinfo));
  if (!writeAll(job, job->output, sizeof job->output)) {
    job->failed = true;
    std::longjmp(job->err.jump, 1);
  }
  job->dest.next_output_byte = job->output;
  job->dest.free_in_buffer = sizeof job->output;
  return TRUE;
}

void termDestination(j_compress_ptr cinfo) {
  encodeJob* job = jobOf(reinterpret_cast<j_common_ptr>(cinfo));
  // Writes only the used part, sizeof output minus free_in_buffer: with 1000 bytes left free,
  // 64536 bytes go out.
  if (!writeAll(job, job->output, sizeof job->output - job->dest.free_in_buffer)) {
    job->failed = true;
    std::longjmp(job->err.jump, 1);
  }
}

void encodeRun(encodeJob* job) {
  job->cinfo.err = jpeg_std_error(&job->err.pub);
  job->err.pub.error_exit = onError;
  job->err.pub.output_message = onMessage;
  // Every error path lands here after the longjmp. failed is already set, and it tells encodeJpeg
  // what happened.
  if (setjmp(job->err.jump)) {
    jpeg_destroy_compress(&job->cinfo);
    return;
  }
  jpeg_create_compress(&job->cinfo);
  job->cinfo.client_data = job;
  job->dest.init_destination = initDestination;
  job->dest.empty_output_buffer = emptyOutput;
  job->dest.term_destination = termDestination;
  job->cinfo.dest = &job->dest;

  job->cinfo.image_width = static_cast<JDIMENSION>(job->pic->width);
  job->cinfo.image_height = static_cast<JDIMENSION>(job->pic->height);
  job->cinfo.input_components = 4;
  job->cinfo.in_color_space = JCS_EXT_RGBX;  // the fourth byte is skipped
  jpeg_set_defaults(&job->cinfo);
  jpeg_set_quality(&job->cinfo, job->quality, TRUE);
  jpeg_start_compress(&job->cinfo, TRUE);
  const std::size_t stride = static_cast<std::size_t>(job->pic->width) * 4;
  while (job->cinfo.next_scanline < job->cinfo.image_height) {
    // Each row is width * 4 bytes read straight from pix. The size check in encodeJpeg keeps every
    // row pointer inside pix.
    JSAMPROW rows[1] = {const_cast<JSAMPLE*>(job->pic->pix.data() + job->cinfo.next_scanline * stride)};
    (void)jpeg_write_scanlines(&job->cinfo, rows, 1);
  }
  // Finishing flushes the last buffer through termDestination, so a failed write can still jump
  // back from here.
  jpeg_finish_compress(&job->cinfo);
  jpeg_destroy_compress(&job->cinfo);
}

}  // namespace

Status encodeJpeg(const rgbaPicture& pic, int quality, int fd) {
  // Checks the picture before encoding: 320 x 220 must hold exactly 281600 bytes, or the row
  // pointers in encodeRun would run past pix.
  if (pic.width <= 0 || pic.height <= 0 ||
      pic.pix.size() != static_cast<std::size_t>(pic.width) * static_cast<std::size_t>(pic.height) * 4) {
    return Fail("jpeg: invalid picture");
  }
  auto job = std::make_unique<encodeJob>();
  job->pic = &pic;
  job->quality = quality;
  job->fd = fd;
  encodeRun(job.get());
  if (!job->failed) return Ok();
  // The write error is checked before message, since only library errors format text.
  if (job->writeErrno != 0) return Fail("write: " + fs::ErrnoText(job->writeErrno));
  return Fail(std::string("jpeg: ") + job->message);
}

}  // namespace orventa::image
