// Test support: unbounded recursion that really overflows the stack. The recursion
// goes through a pointer the compiler cannot follow: a function that only touches
// its own stack and calls itself is proved not to throw, and a call to it gets no
// unwind region in its caller, so an overflow there would end in std::terminate,
// converted or not.
#pragma once

namespace cvtest {

int Recurse(int depth);
inline int (*volatile g_recurse)(int) = Recurse;

__attribute__((noinline)) inline int Recurse(int depth) {
  volatile char pad[200];
  pad[0] = static_cast<char>(depth);
  return g_recurse(depth + 1) + pad[0];
}

}  // namespace cvtest
