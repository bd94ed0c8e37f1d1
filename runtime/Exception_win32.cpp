/*
 * Builds the runtime's exception messages: EOSError joins the caller's description, the numeric
 * system error code and the system's text for that code, which SystemErrorText fetches and trims
 * to one line.
 */
#include "runtime/Exception.h"

#include <windows.h>

#include <cstdio>

Exception::Exception(std::string Message) : message_(std::move(Message)) {}

const char* Exception::what() const noexcept { return message_.c_str(); }

namespace {

std::string OSErrorText(std::uint32_t code, const std::string& what) {
  // Example: code 5 with What "Opening" gives "Opening failed: system error 5", plus a comma and
  // the system text when there is any.
  std::string text = what + " failed: system error " + std::to_string(code);
  const std::string system = SystemErrorText(code);
  if (!system.empty()) text += ", " + system;
  return text;
}

}  // namespace

EOSError::EOSError(std::uint32_t ErrorCode, const std::string& What)
    : Exception(OSErrorText(ErrorCode, What)), code_(ErrorCode) {}

void AbortSilently() { throw EAbort("Operation aborted"); }

std::string SystemErrorText(std::uint32_t ErrorCode) {
  char* text = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                           nullptr, ErrorCode, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string result;
  if (n != 0 && text != nullptr) result.assign(text, n);
  // The buffer the system allocated is freed with LocalFree whenever a pointer came back, even if
  // no characters did.
  if (text != nullptr) LocalFree(text);
  while (!result.empty() && (result.back() == ' ' || result.back() == '\r' || result.back() == '\n'))
    result.pop_back();
  return result;
}

void ThrowLastSystemError(const std::string& What) { throw EOSError(GetLastError(), What); }
