// Memory for the nodes of a store's or a queue's maps, and for large arrays, mapped in blocks of
// its own. On a virtual machine the first touch of a fresh page can cost ten microseconds or
// more, more than storing an object does. So the heap's way of growing a thread's arena a page
// at a time (and shrinking it again when a block at its end is freed) is avoided for what a
// store or a queue holds: a pool's blocks and large arrays are mapped whole, with their pages
// present, and from 2 MiB on as huge pages where the system offers them (one fault where there
// would be 512). Freed nodes are kept for reuse and a pool's blocks are returned only with the
// pool, so a pool keeps the room of its largest fill.
//
// Not thread-safe: every container on one pool is changed under one lock. In a sanitizer build
// the allocators hand out plain heap memory, so that lifetimes stay checked.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace yub::op::kube {

namespace pool_detail {

inline constexpr std::size_t kPage = 4096;
inline constexpr std::size_t kHugePage = 2 << 20;

inline std::size_t RoundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// `size` bytes (a multiple of the page size), mapped; freed with Unmap(p, size).
inline void* Map(std::size_t size) {
  if (size < kHugePage) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
  }
  // Aligned to a huge page, the slack before and after given back.
  void* raw = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto start = reinterpret_cast<std::uintptr_t>(raw);
  std::uintptr_t aligned = RoundUp(start, kHugePage);
  if (aligned > start) munmap(raw, aligned - start);
  std::size_t tail = start + size + kHugePage - (aligned + size);
  if (tail) munmap(reinterpret_cast<void*>(aligned + size), tail);
  void* p = reinterpret_cast<void*>(aligned);
  madvise(p, size, MADV_HUGEPAGE);  // a hint: without huge pages the block works the same
  return p;
}
inline void Unmap(void* p, std::size_t size) noexcept { munmap(p, size); }

}  // namespace pool_detail

class NodePool {
 public:
  static constexpr std::size_t kAlign = 16;
  static constexpr std::size_t kMaxNode = 512;

  NodePool() = default;
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;
  ~NodePool() {
    for (auto [p, size] : blocks_) pool_detail::Unmap(p, size);
  }

  void* Allocate(std::size_t bytes) {
    std::size_t c = Class(bytes);
    if (Free* f = free_[c]) {
      free_[c] = f->next;
      return f;
    }
    std::size_t size = (c + 1) * kAlign;
    if (left_ < size) Grow();
    void* p = cur_;
    cur_ += size;
    left_ -= size;
    return p;
  }
  void Deallocate(void* p, std::size_t bytes) noexcept {
    std::size_t c = Class(bytes);
    free_[c] = ::new (p) Free{free_[c]};
  }

 private:
  struct Free {
    Free* next;
  };
  // Small pools stay small; a large one grows in huge pages.
  static constexpr std::size_t kFirstBlock = 64 << 10;
  static constexpr std::size_t kLastBlock = pool_detail::kHugePage;

  static std::size_t Class(std::size_t bytes) { return (bytes + kAlign - 1) / kAlign - 1; }

  // What is left of the current block (less than one node of the size asked for) stays unused.
  void Grow() {
    std::size_t size = next_block_;
    void* p = pool_detail::Map(size);
    blocks_.emplace_back(p, size);
    cur_ = static_cast<char*>(p);
    left_ = size;
    if (next_block_ < kLastBlock) next_block_ *= 2;
  }

  Free* free_[kMaxNode / kAlign] = {};
  char* cur_ = nullptr;
  std::size_t left_ = 0;
  std::size_t next_block_ = kFirstBlock;
  std::vector<std::pair<void*, std::size_t>> blocks_;
};

// An allocator for node-based containers over a NodePool: nodes and other small pieces (a deque's
// blocks) come from the pool, anything larger from the heap.
template <class T>
class PoolAllocator {
 public:
  using value_type = T;

  explicit PoolAllocator(NodePool* pool) noexcept : pool_(pool) {}
  template <class U>
  PoolAllocator(const PoolAllocator<U>& other) noexcept : pool_(other.Pool()) {}

  T* allocate(std::size_t n) {
    if (Pooled(n)) return static_cast<T*>(pool_->Allocate(n * sizeof(T)));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (Pooled(n)) pool_->Deallocate(p, n * sizeof(T));
    else std::allocator<T>().deallocate(p, n);
  }

  NodePool* Pool() const noexcept { return pool_; }
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  template <class U>
  bool operator==(const PoolAllocator<U>& other) const noexcept { return pool_ == other.Pool(); }

 private:
  static constexpr bool Pooled(std::size_t n) {
#if defined(__SANITIZE_ADDRESS__)
    (void)n;
    return false;
#else
    return n > 0 && n <= NodePool::kMaxNode / sizeof(T) && alignof(T) <= NodePool::kAlign;
#endif
  }

  NodePool* pool_;
};

// An allocator for large arrays (a listing's items and keys, a buffer of events): an array of
// 128 KiB or more is mapped, as above; smaller ones come from the heap.
template <class T>
class BulkAllocator {
 public:
  using value_type = T;
  static constexpr std::size_t kMapped = 128 << 10;

  BulkAllocator() noexcept = default;
  template <class U>
  BulkAllocator(const BulkAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (!Mapped(n)) return std::allocator<T>().allocate(n);
    return static_cast<T*>(pool_detail::Map(Size(n)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (Mapped(n)) pool_detail::Unmap(p, Size(n));
    else std::allocator<T>().deallocate(p, n);
  }

  template <class U>
  bool operator==(const BulkAllocator<U>&) const noexcept { return true; }

 private:
  static constexpr bool Mapped(std::size_t n) {
#if defined(__SANITIZE_ADDRESS__)
    (void)n;
    return false;
#else
    return n >= kMapped / sizeof(T);
#endif
  }
  static std::size_t Size(std::size_t n) {
    std::size_t bytes = n * sizeof(T);
    return pool_detail::RoundUp(bytes, bytes < pool_detail::kHugePage ? pool_detail::kPage : pool_detail::kHugePage);
  }
};

template <class T>
using BulkVector = std::vector<T, BulkAllocator<T>>;

}  // namespace yub::op::kube
