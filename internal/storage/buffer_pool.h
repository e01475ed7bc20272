// BufferPool hands out large buffers and keeps those given back, up to a
// bound, for the next taker of the same size. Fresh memory is dear where
// the kernel (or the hypervisor beneath it) has to find and clear each
// page on first touch: a part buffer written once per upload cost more CPU
// in page faults than the copies into it. The bound covers the buffers
// out and those kept together, so keeping never adds to the most the
// server holds; what is kept the kernel may reclaim under memory pressure.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace orventa::storage {

class BufferPool {
 public:
  // Gives a buffer back to its pool when the holder is done with it.
  struct GiveBack {
    BufferPool* pool = nullptr;
    std::size_t capacity = 0;
    void operator()(char* p) const;
  };
  using Bytes = std::unique_ptr<char[], GiveBack>;

  // keep: the most bytes of buffers out and kept together beyond which
  // none is kept (the bound of the buffers out is the caller's).
  explicit BufferPool(std::size_t keep) : keep_(keep) {}
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer of capacity bytes (contents undefined): a kept one of that
  // size when there is one.
  Bytes Take(std::size_t capacity);
  std::size_t Kept() const;

 private:
  struct Block {
    char* p = nullptr;
    std::size_t capacity = 0;
  };
  void giveBack(char* p, std::size_t capacity);
  // Takes the longest kept off the list until out and kept fit the bound;
  // they are to be unmapped outside the lock.
  void trim(std::vector<Block>& drop);
  static char* map(std::size_t capacity);
  static void unmap(char* p, std::size_t capacity);

  const std::size_t keep_;
  mutable std::mutex mu_;
  std::vector<Block> kept_;  // most recently given back last
  std::size_t keptBytes_ = 0;
  std::size_t outBytes_ = 0;  // mapped buffers taken and not given back
};

}  // namespace orventa::storage
