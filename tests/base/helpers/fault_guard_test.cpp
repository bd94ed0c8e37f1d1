// The fault barrier around foreign code: a fault in code without unwind tables (as in
// the system's DLLs) and an exception both come back as false, the program goes on,
// and the thread's SEH chain is as it was.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "ExceptionLog/base/FaultGuard.h"

namespace {

std::uint32_t SehChainHead() {
  std::uint32_t head = 0;
  asm volatile("movl %%fs:0, %0" : "=r"(head));
  return head;
}

// Machine code on a page of its own, so no unwind table covers it:
// mov [0x20], eax; ret; and a routine that pushes an SEH record of its own before
// faulting and never removes it, as foreign code cut short by a fault leaves it.
class TForeignCode {
 public:
  TForeignCode() {
    page_ = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
    const std::uint8_t faulting[] = {0xA3, 0x20, 0x00, 0x00, 0x00, 0xC3};
    std::memcpy(page_, faulting, sizeof faulting);
    // push handler; push fs:[0]; mov fs:[0], esp; mov [0x20], eax
    const std::uint8_t registering[] = {0x68, 0, 0, 0, 0, 0x64, 0xFF, 0x35, 0, 0, 0, 0,
                                        0x64, 0x89, 0x25, 0, 0, 0, 0, 0xA3, 0x20, 0, 0, 0};
    std::memcpy(page_ + 64, registering, sizeof registering);
    const auto handler = reinterpret_cast<std::uintptr_t>(&PassOn);
    std::memcpy(page_ + 65, &handler, 4);
  }
  ~TForeignCode() { VirtualFree(page_, 0, MEM_RELEASE); }
  void Fault() const { reinterpret_cast<void (*)()>(page_)(); }
  void RegisterAndFault() const { reinterpret_cast<void (*)()>(page_ + 64)(); }

 private:
  static EXCEPTION_DISPOSITION __cdecl PassOn(EXCEPTION_RECORD*, void*, CONTEXT*, void*) {
    return ExceptionContinueSearch;
  }
  std::uint8_t* page_ = nullptr;
};

TEST(FaultGuard, AFaultOrAThrowComesBackAsFalseAndTheChainIsRestored) {
  const TForeignCode code;
  const std::uint32_t head = SehChainHead();
  int ran = 0;
  EXPECT_TRUE(cv::FaultGuarded([&] { ran = 1; }));
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(cv::FaultGuarded([&] { code.Fault(); }));
  EXPECT_FALSE(cv::FaultGuarded([&] { code.RegisterAndFault(); }));
  EXPECT_FALSE(cv::FaultGuarded([] { throw std::runtime_error("thrown inside"); }));
  EXPECT_EQ(SehChainHead(), head);
  // Callee-saved registers hold the caller's values after a fault: the loop below
  // keeps its counter in one.
  int faults = 0;
  for (int i = 0; i < 100; ++i) faults += cv::FaultGuarded([&] { code.Fault(); }) ? 0 : 1;
  EXPECT_EQ(faults, 100);
  EXPECT_EQ(SehChainHead(), head);
}

TEST(FaultGuard, AnInnerBarrierTakesItsFaultAndTheOuterCallGoesOn) {
  const TForeignCode code;
  bool inner = true, after = false;
  EXPECT_TRUE(cv::FaultGuarded([&] {
    inner = cv::FaultGuarded([&] { code.Fault(); });
    after = true;
  }));
  EXPECT_FALSE(inner);
  EXPECT_TRUE(after);
}

struct TThreadArgs {
  const TForeignCode* Code;
  bool Result;
};

DWORD WINAPI FaultOnThread(void* p) {
  auto* a = static_cast<TThreadArgs*>(p);
  a->Result = cv::FaultGuarded([a] { a->Code->Fault(); });
  return 0;
}

TEST(FaultGuard, OnAnotherThreadToo) {
  const TForeignCode code;
  TThreadArgs args{&code, true};
  HANDLE thread = CreateThread(nullptr, 0, FaultOnThread, &args, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  DWORD code_ = 1;
  GetExitCodeThread(thread, &code_);
  CloseHandle(thread);
  EXPECT_FALSE(args.Result);
  EXPECT_EQ(code_, 0u);
}

}  // namespace
