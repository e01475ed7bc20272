#include "internal/media/thumbnail.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "internal/auth/identity.h"
#include "internal/common/atomic_file.h"
#include "internal/common/format.h"
#include "internal/common/fs.h"
#include "internal/common/unique_fd.h"
#include "internal/common/path.h"
#include "internal/common/process.h"
#include "internal/file/paths.h"
#include "internal/http/content.h"
#include "internal/http/json.h"
#include "internal/image/decode.h"
#include "internal/image/jpeg_encode.h"
#include "internal/media/handler.h"
#include "internal/media/indexer.h"
#include "internal/media/numbers.h"

namespace orventa::media {

using file::isReservedPath;

namespace {

Error renameError(const std::string& from, const std::string& to, int errnum) {
  return Error("rename " + from + " " + to + ": " + fs::ErrnoText(errnum));
}

bool isRegularFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

std::string thumbnailFile(std::string_view dir, std::int64_t user, std::int64_t id, std::string_view versionKey) {
  std::string key(versionKey);
  std::replace(key.begin(), key.end(), ':', '-');
  return path::Join(dir, std::to_string(user), std::to_string(id) + "-" + key + ".jpg");
}

std::string cutErrorText(std::string_view text) {
  if (text.size() <= kMaxThumbnailError) return std::string(text);
  std::size_t n = kMaxThumbnailError;
  // Back off to the start of the character the cut falls in.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

std::vector<std::string> ffmpegArgs(std::string_view seek, const std::string& src, const std::string& out) {
  return {"-loglevel", "error", "-ss", std::string(seek), "-i", src, "-frames:v", "1", "-vf",
          "scale=320:-2:force_original_aspect_ratio=decrease", "-q:v", "4", "-y", out};
}

Status writeThumbnail(const std::string& dest, const encodeFunc& encode) {
  const std::string tmp = dest + ".tmp";
  auto file = fs::AtomicFile::CreateNamed(path::Dir(dest), path::Base(tmp));
  if (!file) return Fail(fs::PathError("open", tmp, file.error().errnum));
  if (auto st = encode(file->Fd()); !st) return st;
  // On the disk before the rename publishes it: a crash must not leave an
  // empty picture behind a row that says "ready". The folder is not
  // flushed for each picture of a pass.
  if (auto st = file->Finish(); !st) return Fail(fs::PathError(st.error().op, tmp, st.error().errnum));
  if (auto st = file->Publish(path::Base(dest)); !st) return Fail(renameError(tmp, dest, st.error().errnum));
  return Ok();
}

namespace {

// Hands out kMaxFFmpegRuns places; a waiter gives up when its context ends.
class runSlots {
 public:
  explicit runSlots(int n) : free_(n) {}
  bool acquire(const Context& ctx) {
    std::unique_lock lock(mu_);
    while (free_ == 0) {
      if (ctx.Done()) return false;
      // Contexts do not notify; a short wait keeps an ended one from
      // queueing long.
      freed_.wait_for(lock, std::chrono::milliseconds(100));
    }
    --free_;
    return true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  int free_;
};

runSlots& ffmpegSlots() {
  static runSlots slots(kMaxFFmpegRuns);
  return slots;
}

}  // namespace

Status createFFmpegThumbnail(const Context& ctx, const std::string& src, const std::string& dest,
                             const ffmpegLimits& limits) {
  const auto program = lookPath("ffmpeg");
  if (!program) return Fail(ErrFFmpegUnavailable);
  if (!ffmpegSlots().acquire(ctx)) return Fail(ctx.Err().error());
  struct slotRelease {
    ~slotRelease() { ffmpegSlots().release(); }
  } releaseSlot;

  const std::string tmp = dest + ".tmp.jpg";
  // A video shorter than a second has no frame at one second: a run that
  // succeeds without a picture is repeated once from the start.
  for (const std::string_view seek : {"1", "0"}) {
    const Context runCtx = ctx.WithTimeout(limits.wallClock);
    processResult run = runProcess(runCtx, *program, ffmpegArgs(seek, src, tmp), limits.process);
    const bool timedOut = runCtx.Done() && !ctx.Done();
    runCtx.Cancel();
    if (!run.status) {
      ::unlink(tmp.c_str());
      if (timedOut) {
        return Fail(ErrFFmpegTimedOut);
      }
      const std::string_view out = trimSpace(run.output);
      return Fail(out.empty() ? run.status.error().message() : std::string(out));
    }
    if (isRegularFile(tmp)) break;
  }
  if (::rename(tmp.c_str(), dest.c_str()) != 0) return Fail(renameError(tmp, dest, errno));
  return Ok();
}

namespace {

// ffmpeg reads files only: a stored file that lies on no local disk (an
// object store's) is first copied from its start into a temporary file
// beside the thumbnail, which is removed afterwards.
Status withLocalFile(const Context& ctx, storage::File& stream, const std::string& dest,
                     const std::function<Status(const std::string&)>& use) {
  if (const auto name = stream.LocalName()) return use(*name);
  if (!stream.CanSeek()) return Fail(ErrVideoNeedsLocalStorage);
  if (auto pos = stream.Seek(0, SEEK_SET); !pos) return Fail(pos.error());
  std::string spool = dest + ".src.XXXXXX";
  fs::UniqueFd fd(::mkostemp(spool.data(), O_CLOEXEC));
  if (!fd.Valid()) return Fail(Format("spool for {}: {}", path::Base(dest), fs::ErrnoText(errno)));
  const Status copied = [&]() -> Status {
    std::vector<char> buf(1u << 20);
    for (;;) {
      if (auto st = ctx.Err(); !st) return st;
      auto got = stream.Read(buf.data(), buf.size());
      if (!got) return Fail(got.error());
      if (*got == 0) return Ok();
      if (const int err = fs::WriteAll(fd.Get(), buf.data(), *got); err != 0) {
        return Fail(Format("spool for {}: {}", path::Base(dest), fs::ErrnoText(err)));
      }
    }
  }();
  fd.Reset();
  const Status used = copied ? use(spool) : copied;
  ::unlink(spool.c_str());
  return used;
}

}  // namespace

Status createVideoThumbnail(const Context& ctx, storage::File& stream, const std::string& dest) {
  return withLocalFile(ctx, stream, dest,
                       [&](const std::string& name) { return createFFmpegThumbnail(ctx, name, dest); });
}

Status createImageThumbnail(const Context& ctx, storage::File& stream, const std::string& dest) {
  auto pic = image::decodeThumbnail(ctx, stream);
  if (!pic) {
    // A picture that was read and refused, or work called off, goes no
    // further; content the decoders do not know may still suit ffmpeg.
    if (image::isFinalDecodeError(pic.error())) return Fail(pic.error());
    if (stream.LocalName() || stream.CanSeek()) return createVideoThumbnail(ctx, stream, dest);
    return Fail(pic.error());
  }
  return writeThumbnail(dest, [&](int fd) { return image::encodeJpeg(*pic, image::kThumbnailQuality, fd); });
}

void mediaIndexer::generateThumbnail(const Context& ctx, std::int64_t user, std::int64_t id,
                                     const std::string& path, const std::string& kind,
                                     const std::string& versionKey) {
  (void)db.Exec("UPDATE media_assets SET thumbnail_status = 'processing', updated_at = ?1 "
                "WHERE id = ?2 AND version_key = ?3",
                {meta::Arg(meta::NowNanos()), meta::Arg(id), meta::Arg(versionKey)});

  // Without its folder a thumbnail would land wherever the process runs.
  if (thumbnailDir.empty()) return failThumbnail(ctx, id, versionKey, Error("thumbnail folder is not set"));
  const std::string dest = thumbnailFile(thumbnailDir, user, id, versionKey);
  // Passes of one user may overlap; the one that comes second to the same
  // file waits, so no two write the same temporary file at once.
  const keyedMutex::guard writing = thumbnailWrites.lock(dest);

  auto obj = store.Get(ctx, user, path);
  if (!obj) return failThumbnail(ctx, id, versionKey, obj.error());
  const Status made = [&]() -> Status {
    if (auto st = fs::MkdirAll(path::Dir(dest), kThumbnailDirMode); !st) return st;
    if (kind == kKindImage) return createImageThumbnail(ctx, *obj->Stream, dest);
    return createVideoThumbnail(ctx, *obj->Stream, dest);
  }();
  (void)obj->Stream->Close();

  if (!made) {
    // Cut short by the end of the pass (ffmpeg killed, decoding stopped):
    // that says nothing about the file, so the row waits for the next pass
    // instead of failing or staying "processing" for good.
    if (ctx.Done()) {
      (void)db.Exec("UPDATE media_assets SET thumbnail_status = 'pending', updated_at = ?1 "
                    "WHERE id = ?2 AND version_key = ?3 AND thumbnail_status = 'processing'",
                    {meta::Arg(meta::NowNanos()), meta::Arg(id), meta::Arg(versionKey)});
      return;
    }
    return failThumbnail(ctx, id, versionKey, made.error());
  }
  (void)db.Exec("UPDATE media_assets SET thumbnail_status = 'ready', thumbnail_path = ?1, thumbnail_error = '', "
                "updated_at = ?2 WHERE id = ?3 AND version_key = ?4",
                {meta::Arg(dest), meta::Arg(meta::NowNanos()), meta::Arg(id), meta::Arg(versionKey)});
}

void mediaIndexer::failThumbnail(const Context&, std::int64_t id, const std::string& versionKey,
                                 const Error& err) {
  (void)db.Exec("UPDATE media_assets SET thumbnail_status = 'failed', thumbnail_error = ?1, updated_at = ?2 "
                "WHERE id = ?3 AND version_key = ?4",
                {meta::Arg(cutErrorText(err.message())), meta::Arg(meta::NowNanos()), meta::Arg(id),
                 meta::Arg(versionKey)});
}

void mediaIndexer::requeueInterrupted() {
  // Nothing is being made before the first pass: a row still "processing"
  // was left by a process that stopped during generation.
  (void)db.Exec("UPDATE media_assets SET thumbnail_status = 'pending', updated_at = ?1 "
                "WHERE thumbnail_status = 'processing'",
                {meta::Arg(meta::NowNanos())});
}

void Handler::Thumbnail(http::Context& c) {
  const std::int64_t user = auth::CurrentUserID(c);
  const std::int64_t id = parseDecimal(c.DefaultQuery("id", "")).value_or(0);
  const std::string path = c.DefaultQuery("path", "");

  std::string status, thumbPath, thumbError;
  const auto read = [&](const meta::Row& row) {
    status = row.Text(0);
    thumbPath = row.Text(1);
    thumbError = row.Text(2);
  };
  Result<bool> found = false;
  if (id < 1) {
    if (path.empty() || isReservedPath(path)) return c.Error(400, "media id or path is required");
    found = db.QueryRow(
        "SELECT thumbnail_status, thumbnail_path, thumbnail_error FROM media_assets WHERE user_id = ?1 AND path = ?2",
        {meta::Arg(user), meta::Arg(path)}, read);
  } else {
    found = db.QueryRow(
        "SELECT thumbnail_status, thumbnail_path, thumbnail_error FROM media_assets WHERE id = ?1 AND user_id = ?2",
        {meta::Arg(id), meta::Arg(user)}, read);
  }
  if (!found) return c.Error(500, found.error().message());
  if (!*found) return c.Error(404, "media not found");

  if (status == "ready" && !thumbPath.empty()) {
    c.Writer().Header().Set("Cache-Control", "private, max-age=86400");
    return http::ServeFile(c.Req(), c.Writer(), thumbPath);
  }
  if (status == "failed") {
    return c.JSON(422, http::Obj({{"error", boost::json::value(thumbError)}, {"status", "failed"}}));
  }
  c.JSON(202, http::Obj({{"status", boost::json::value(status)}}));
}

}  // namespace orventa::media
