// Thumbnails of indexed media: small JPEG pictures made in process from
// JPEG, PNG and GIF files, and by ffmpeg from videos and from images the
// decoders cannot read. The indexer's passes make them (generateThumbnail
// in thumbnail.cpp); the Thumbnail route serves them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/error.h"
#include "internal/common/process.h"
#include "internal/storage/storage.h"

namespace orventa::media {

inline const Error ErrVideoNeedsLocalStorage("video thumbnails require local storage");
inline const Error ErrFFmpegTimedOut("ffmpeg ran past its time limit and was stopped");
inline const Error ErrFFmpegUnavailable("thumbnail format is unsupported and ffmpeg is unavailable");

// Failure texts are stored up to this many bytes.
inline constexpr std::size_t kMaxThumbnailError = 500;

// Folders of thumbnails are the owner's alone.
inline constexpr unsigned kThumbnailDirMode = 0700;

// Where the thumbnail of one version of an indexed file lies:
// <dir>/<user>/<row id>-<version key with "-" for ":">.jpg.
std::string thumbnailFile(std::string_view dir, std::int64_t user, std::int64_t id, std::string_view versionKey);

// text cut to at most kMaxThumbnailError bytes, never inside a UTF-8
// sequence.
std::string cutErrorText(std::string_view text);

// Writes a picture into an open file.
using encodeFunc = std::function<Status(int fd)>;

// Runs encode on dest + ".tmp" (created or truncated, mode 0666 before the
// umask), then renames it to dest. A failed encode or close removes the
// temporary file.
Status writeThumbnail(const std::string& dest, const encodeFunc& encode);

// Decodes stream (JPEG, PNG, GIF) and writes a picture of at most 320
// pixels a side to dest. Content the decoders cannot read goes to ffmpeg
// (as createVideoThumbnail gives it).
Status createImageThumbnail(const Context& ctx, storage::File& stream, const std::string& dest);

// A frame of the file, by ffmpeg: the local file itself, or a temporary
// copy beside dest (removed afterwards) of a file on no local disk.
Status createVideoThumbnail(const Context& ctx, storage::File& stream, const std::string& dest);

// Bounds of ffmpeg runs: a hostile file (a picture header claiming 16000 x
// 16000 pixels, a video that decodes forever) must not take the machine.
struct ffmpegLimits {
  processLimits process{std::uint64_t{1} << 30, 60};  // 1 GiB address space, 60 s of CPU
  std::chrono::milliseconds wallClock{std::chrono::seconds(90)};
};
// At most this many ffmpeg processes run at once; further runs wait their
// turn (or until their context ends).
inline constexpr int kMaxFFmpegRuns = 2;

// Runs ffmpeg on the file at src; its picture goes to dest + ".tmp.jpg",
// then to dest by a rename. ffmpeg is killed when ctx ends or its
// wall-clock limit has passed.
Status createFFmpegThumbnail(const Context& ctx, const std::string& src, const std::string& dest,
                             const ffmpegLimits& limits = {});

// The arguments given to ffmpeg; seek is "1", or "0" for the second try
// after a run that left no picture (a video shorter than a second).
std::vector<std::string> ffmpegArgs(std::string_view seek, const std::string& src, const std::string& out);

}  // namespace orventa::media
