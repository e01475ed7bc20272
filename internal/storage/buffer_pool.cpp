#include "internal/storage/buffer_pool.h"

#include <sys/mman.h>

#include <new>

namespace orventa::storage {

namespace {

// Smaller buffers come from the heap, which keeps its own memory.
constexpr std::size_t kMapped = 1u << 20;

}  // namespace

void BufferPool::GiveBack::operator()(char* p) const {
  if (capacity < kMapped || pool == nullptr) {
    if (capacity < kMapped) {
      delete[] p;
    } else {
      unmap(p, capacity);
    }
    return;
  }
  pool->giveBack(p, capacity);
}

char* BufferPool::map(std::size_t capacity) {
  void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // Small pages on purpose: a huge page takes a whole free 2 MiB block,
  // which a virtual machine's kernel has often handed back to the host, so
  // its first touch waits for the host to find and clear 512 pages (here
  // 5-15 ms per MiB, against 0.5 ms per MiB in small pages taken from
  // memory the machine already holds).
  return static_cast<char*>(p);
}

void BufferPool::unmap(char* p, std::size_t capacity) { ::munmap(p, capacity); }

BufferPool::~BufferPool() {
  for (const Block& b : kept_) unmap(b.p, b.capacity);
}

BufferPool::Bytes BufferPool::Take(std::size_t capacity) {
  if (capacity < kMapped) return Bytes(new char[capacity], GiveBack{this, capacity});
  std::vector<Block> drop;
  {
    std::lock_guard lock(mu_);
    outBytes_ += capacity;
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
      if (it->capacity != capacity) continue;
      char* p = it->p;
      keptBytes_ -= capacity;
      kept_.erase(std::next(it).base());
      return Bytes(p, GiveBack{this, capacity});
    }
    // A new buffer: kept ones of other sizes make room for it.
    trim(drop);
  }
  for (const Block& b : drop) unmap(b.p, b.capacity);
  char* p = map(capacity);
  if (p == nullptr) {
    std::lock_guard lock(mu_);
    outBytes_ -= capacity;
    throw std::bad_alloc();  // as new would
  }
  return Bytes(p, GiveBack{this, capacity});
}

void BufferPool::trim(std::vector<Block>& drop) {
  while (!kept_.empty() && outBytes_ + keptBytes_ > keep_) {
    drop.push_back(kept_.front());
    keptBytes_ -= kept_.front().capacity;
    kept_.erase(kept_.begin());
  }
}

void BufferPool::giveBack(char* p, std::size_t capacity) {
  // The kernel may take a kept buffer's pages back when memory runs short,
  // so an idle server holds it only while nothing else wants the memory;
  // reused before that, it costs no fault.
  (void)::madvise(p, capacity, MADV_FREE);
  std::vector<Block> drop;
  {
    std::lock_guard lock(mu_);
    outBytes_ -= capacity;
    kept_.push_back(Block{p, capacity});
    keptBytes_ += capacity;
    trim(drop);
  }
  for (const Block& b : drop) unmap(b.p, b.capacity);
}

std::size_t BufferPool::Kept() const {
  std::lock_guard lock(mu_);
  return keptBytes_;
}

}  // namespace orventa::storage
