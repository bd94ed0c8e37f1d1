/*
 * Loads WinInet by name and resolves its entries into one process-wide table. The table is guarded
 * by a lock and a load count, so uploads running at the same time or nested share one library. A
 * user calls LoadWinInet first and UnloadWinInet once per non-null load; the last unload frees the
 * library and clears the table. The helpers describe an error, read a response's raw headers,
 * write a body in 64 KiB pieces and set a handle's five time-outs.
 */
#include "ExceptionLog/send/web/WinInet_win32.h"

#include <algorithm>
#include <vector>

#include "ExceptionLog/send/web/WebRequest.h"

namespace cv {

namespace {

// Plain data with constant initialisation: nothing to destroy at the program's end,
// and usable from any library thread before start-up code ran.
SRWLOCK g_lock = SRWLOCK_INIT;
HMODULE g_library = nullptr;
// Number of successful loads not yet unloaded; g_library and g_api are valid only while it is
// above zero.
int g_loads = 0;
TWinInet g_api{};

// Leaves entry null and returns false when the library does not export the name.
template <typename T>
bool Resolve(HMODULE library, const char* name, T& entry) {
  entry = reinterpret_cast<T>(reinterpret_cast<void*>(::GetProcAddress(library, name)));
  return entry != nullptr;
}

}  // namespace

// While a load is active the name is ignored and the shared table is returned, so a different
// library name cannot replace a loaded one. Every entry except InternetQueryDataAvailable is
// required. If one is missing the library is freed, null is returned and the count is unchanged.
const TWinInet* LoadWinInet(const char* libraryName) {
  ::AcquireSRWLockExclusive(&g_lock);
  const TWinInet* result = nullptr;
  if (g_loads > 0) {
    ++g_loads;
    result = &g_api;
  } else if (HMODULE library = ::LoadLibraryA(libraryName); library != nullptr) {
    TWinInet api{};
    const bool all = Resolve(library, "InternetOpenA", api.InternetOpenA) &&
                     Resolve(library, "InternetConnectA", api.InternetConnectA) &&
                     Resolve(library, "HttpOpenRequestA", api.HttpOpenRequestA) &&
                     Resolve(library, "HttpAddRequestHeadersA", api.HttpAddRequestHeadersA) &&
                     Resolve(library, "HttpSendRequestA", api.HttpSendRequestA) &&
                     Resolve(library, "HttpSendRequestExA", api.HttpSendRequestExA) &&
                     Resolve(library, "InternetWriteFile", api.InternetWriteFile) &&
                     Resolve(library, "HttpEndRequestA", api.HttpEndRequestA) &&
                     Resolve(library, "HttpQueryInfoA", api.HttpQueryInfoA) &&
                     Resolve(library, "InternetCloseHandle", api.InternetCloseHandle) &&
                     Resolve(library, "InternetSetOptionA", api.InternetSetOptionA) &&
                     Resolve(library, "FtpOpenFileA", api.FtpOpenFileA) &&
                     Resolve(library, "InternetGetLastResponseInfoA", api.InternetGetLastResponseInfoA) &&
                     Resolve(library, "InternetOpenUrlA", api.InternetOpenUrlA) &&
                     Resolve(library, "InternetReadFile", api.InternetReadFile) &&
                     Resolve(library, "InternetGetConnectedState", api.InternetGetConnectedState);
    if (all) {
      // Optional entry: it may stay null, so callers must test it before use.
      Resolve(library, "InternetQueryDataAvailable", api.InternetQueryDataAvailable);
      g_api = api;
      g_library = library;
      g_loads = 1;
      result = &g_api;
    } else {
      ::FreeLibrary(library);
    }
  }
  ::ReleaseSRWLockExclusive(&g_lock);
  return result;
}

void UnloadWinInet() {
  ::AcquireSRWLockExclusive(&g_lock);
  // An unload with no active load does nothing, so the count never goes below zero.
  if (g_loads > 0 && --g_loads == 0) {
    ::FreeLibrary(g_library);
    g_library = nullptr;
    g_api = TWinInet{};
  }
  ::ReleaseSRWLockExclusive(&g_lock);
}

// The server's last response text, such as an FTP reply, wins over the code's description even
// when it concerns an earlier step. Next comes the fixed WinINet table, then the system message.
// Trailing spaces are trimmed, and the result is empty when all three fail.
std::string DescribeInternetError(const TWinInet& api, std::uint32_t code) {
  char buffer[3001] = {};
  DWORD serverError = 0;
  DWORD size = sizeof buffer - 1;
  if (api.InternetGetLastResponseInfoA(&serverError, buffer, &size) && size > 0) {
    std::string text(buffer, size < sizeof buffer - 1 ? size : sizeof buffer - 1);
    text = SingleLine(text);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (!text.empty()) return text;
  }
  const std::string_view fixed = InternetErrorDescription(code);
  if (!fixed.empty()) return std::string(fixed);
  char* message = nullptr;
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<char*>(&message), 0, nullptr);
  std::string text;
  if (length != 0 && message != nullptr) text = SingleLine(std::string(message, length));
  if (message != nullptr) ::LocalFree(message);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The response's header lines as received, status line first (at most 64 KiB).
std::string QueryRawHeaders(const TWinInet& api, HINTERNET request) {
  // Starts at 4096 bytes. When that is too small it retries once with the reported size plus one,
  // and gives up above 64 KiB or on any other error. PostBody reads an empty result as no answer.
  std::string buffer(4096, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    DWORD index = 0;
    if (api.HttpQueryInfoA(request, HTTP_QUERY_RAW_HEADERS_CRLF, buffer.data(), &size, &index)) {
      // On success size holds the length without the terminator, so the buffer is cut to the text.
      buffer.resize(std::min<std::size_t>(size, buffer.size()));
      return buffer;
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size > 64 * 1024) break;
    buffer.assign(size + 1, '\0');
  }
  return std::string();
}

// A write that moves fewer bytes than asked counts as failure. For 150000 bytes, afterPiece
// receives 65536, 131072 and 150000. Empty input returns true without a callback.
bool WriteInPieces(const TWinInet& api, HINTERNET handle, std::string_view bytes,
                   const std::function<void(std::size_t)>& afterPiece) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const std::size_t piece = std::min(kWritePiece, bytes.size() - written);
    DWORD done = 0;
    if (!api.InternetWriteFile(handle, bytes.data() + written, static_cast<DWORD>(piece), &done) || done != piece)
      return false;
    written += piece;
    if (afterPiece) afterPiece(written);
  }
  return true;
}

// All five time-outs get the same value, and a failure to set any one of them is ignored.
void SetInternetTimeouts(const TWinInet& api, HINTERNET handle, std::uint32_t timeoutMs) {
  DWORD value = timeoutMs;
  for (DWORD option : {static_cast<DWORD>(INTERNET_OPTION_CONNECT_TIMEOUT), static_cast<DWORD>(INTERNET_OPTION_SEND_TIMEOUT),
                       static_cast<DWORD>(INTERNET_OPTION_RECEIVE_TIMEOUT),
                       static_cast<DWORD>(INTERNET_OPTION_DATA_SEND_TIMEOUT),
                       static_cast<DWORD>(INTERNET_OPTION_DATA_RECEIVE_TIMEOUT)})
    api.InternetSetOptionA(handle, option, &value, sizeof value);
}

}  // namespace cv
