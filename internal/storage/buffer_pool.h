// BufferPool hands out large buffers and keeps those given back, up to a
// bound, for the next taker of the same size. Fresh memory is dear where
// the kernel (or the hypervisor beneath it) has to find and clear each
// page on first touch: a part buffer written once per upload cost more CPU
// in page faults than the copies into it. What is kept stays resident:
// the bound is what the server may hold idle.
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

  // keep: the most bytes kept between takers.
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
  static char* map(std::size_t capacity);
  static void unmap(char* p, std::size_t capacity);

  const std::size_t keep_;
  mutable std::mutex mu_;
  std::vector<Block> kept_;  // most recently given back last
  std::size_t keptBytes_ = 0;
};

}  // namespace orventa::storage
