// A barrier around calls into code the library does not own (the system's symbol
// engine, say). A fault there has no unwind tables to become a C++ exception, and on
// the report's worker it would end the program: the barrier takes it on an SEH frame
// of its own and returns to its caller instead. Win32 only.
#pragma once

#include <type_traits>

namespace cv {

// Runs call(context); false when it faulted (an error-severity system exception) or
// threw. What the call left half done stays so: the caller must not trust the state
// the faulting code kept.
bool CallFaultGuarded(void (*call)(void*), void* context) noexcept;

template <class Call>
bool FaultGuarded(Call&& call) noexcept {
  using TCall = std::remove_reference_t<Call>;
  return CallFaultGuarded([](void* c) { (*static_cast<TCall*>(c))(); }, &call);
}

}  // namespace cv
