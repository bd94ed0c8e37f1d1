// The tracker over the C library's allocator, with its record pages from the C
// library too (the host has no tracked allocator to keep them away from), shared by
// the tests and the fuzzer of operation sequences.
#pragma once

#include <cstdlib>
#include <cstring>

#include "ExceptionLog/core/leaks/LeakTracker.h"

namespace leaktest {

inline void* Pages(std::size_t n) { return std::calloc(1, n); }
inline void PagesFree(void* p, std::size_t) { std::free(p); }

inline cv::TLeakAllocator HostAllocator() {
  cv::TLeakAllocator a;
  a.Malloc = [](std::size_t n) { return std::malloc(n); };
  a.Free = [](void* p) { std::free(p); };
  a.Realloc = [](void* p, std::size_t n) { return std::realloc(p, n); };
  a.PageAlloc = &Pages;
  a.PageFree = &PagesFree;
  return a;
}

}  // namespace leaktest
