// The host build exists to run the portable code under the sanitizers; make sure
// they are really there, and that a heap overrun is caught rather than ignored.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CV_HAS_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define CV_HAS_ASAN 1
#endif

TEST(HostSmoke, AddressSanitizerIsOn) {
#ifdef CV_HAS_ASAN
  SUCCEED();
#else
  FAIL() << "the host build must run under AddressSanitizer";
#endif
}

TEST(HostSmoke, HeapOverrunIsCaught) {
  EXPECT_DEATH(
      {
        char* volatile p = static_cast<char*>(std::malloc(8));
        std::memset(p, 0, 9);
        std::free(p);
      },
      "heap-buffer-overflow");
}
