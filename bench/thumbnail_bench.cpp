// Thumbnail throughput of the in-process path: each photo is opened through
// the local storage backend and made into a thumbnail exactly as a
// background pass of the media indexer does (decode, sample, encode,
// write, rename), one after another on one thread, or handed out in order
// to several threads as a pass with more than one core does.
//
//   [ORVENTA_BENCH_WORKERS=n] orventa_thumbnail_bench <storage root> <user id> <output dir> <name>...
//
// Prints one line: "images=<n> failed=<n> seconds=<s> rate=<images/s>".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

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

  const int workers = std::max(1, std::atoi(std::getenv("ORVENTA_BENCH_WORKERS") ? std::getenv("ORVENTA_BENCH_WORKERS")
                                                                                   : "1"));
  std::atomic<int> done{0}, failed{0}, next{4};
  const auto work = [&] {
    for (int i = next++; i < argc; i = next++) {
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
  };
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int k = 1; k < workers; ++k) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("images=%d failed=%d seconds=%.3f rate=%.2f\n", done.load(), failed.load(), secs, done / secs);
  return failed == 0 ? 0 : 1;
}
