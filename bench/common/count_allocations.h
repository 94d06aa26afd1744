// Counts the program's heap allocations, for benchmarks that report
// allocations per operation:
//
//   uint64_t before = zq::bench::Allocations();
//   ... the measured loop ...
//   state.counters["allocs"] = double(zq::bench::Allocations() - before) / n;
//
// It replaces the global allocation functions, so include it in exactly one
// source file of a benchmark program.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace zq::bench {

inline std::atomic<uint64_t> g_allocations{0};

// Every allocation of every thread so far.
inline uint64_t Allocations() { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace zq::bench

// The replacement pairs malloc with free, which the compiler cannot see.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  zq::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
