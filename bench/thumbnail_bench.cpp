// Thumbnail throughput of the in-process path: each photo is opened through
// the local storage backend and made into a thumbnail exactly as a
// background pass of the media indexer does (decode, sample, encode,
// write, rename), one after another on one thread.
//
//   orventa_thumbnail_bench <storage root> <user id> <output dir> <name>...
//
// Prints one line: "images=<n> failed=<n> seconds=<s> rate=<images/s>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/media/thumbnail.h"
#include "internal/storage/local.h"

int main(int argc, char** argv) {
  using namespace orventa;
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <storage root> <user id> <output dir> <name>...\n", argv[0]);
    return 2;
  }
  storage::LocalStorage store(argv[1]);
  const std::int64_t user = std::atoll(argv[2]);
  const std::string out = argv[3];
  const Context ctx = Context::Background();

  int done = 0, failed = 0;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 4; i < argc; ++i) {
    auto obj = store.Get(ctx, user, argv[i]);
    if (!obj) {
      std::fprintf(stderr, "%s: %s\n", argv[i], obj.error().message().c_str());
      ++failed;
      continue;
    }
    const std::string dest = out + "/" + std::to_string(i) + ".jpg";
    if (auto st = media::createImageThumbnail(ctx, *obj->Stream, dest); !st) {
      std::fprintf(stderr, "%s: %s\n", argv[i], st.error().message().c_str());
      ++failed;
    } else {
      ++done;
    }
    (void)obj->Stream->Close();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("images=%d failed=%d seconds=%.3f rate=%.2f\n", done, failed, secs, done / secs);
  return failed == 0 ? 0 : 1;
}
