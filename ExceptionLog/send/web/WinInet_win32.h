// WinINet, loaded by name at run time and never linked: a program on a system
// without it still runs, and web delivery then fails with its warning. The table is
// process-wide and counted: every LoadWinInet that succeeded is paired with one
// UnloadWinInet; the library is freed with the last.
#pragma once

#include <windows.h>
#include <wininet.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace cv {

struct TWinInet {
  decltype(&::InternetOpenA) InternetOpenA;
  decltype(&::InternetConnectA) InternetConnectA;
  decltype(&::HttpOpenRequestA) HttpOpenRequestA;
  decltype(&::HttpAddRequestHeadersA) HttpAddRequestHeadersA;
  decltype(&::HttpSendRequestA) HttpSendRequestA;
  decltype(&::HttpSendRequestExA) HttpSendRequestExA;
  decltype(&::InternetWriteFile) InternetWriteFile;
  decltype(&::HttpEndRequestA) HttpEndRequestA;
  decltype(&::HttpQueryInfoA) HttpQueryInfoA;
  decltype(&::InternetCloseHandle) InternetCloseHandle;
  decltype(&::InternetSetOptionA) InternetSetOptionA;
  decltype(&::FtpOpenFileA) FtpOpenFileA;
  decltype(&::InternetGetLastResponseInfoA) InternetGetLastResponseInfoA;
  decltype(&::InternetOpenUrlA) InternetOpenUrlA;
  decltype(&::InternetReadFile) InternetReadFile;
  decltype(&::InternetGetConnectedState) InternetGetConnectedState;
  // Optional (null when missing): lets a read take only what has arrived, so that a
  // trickling answer cannot hold one read for minutes.
  decltype(&::InternetQueryDataAvailable) InternetQueryDataAvailable;
};

// Loads the library and resolves all 16 entry points; null (and the library freed
// again) when it or one of them is missing. libraryName is "wininet.dll" but in tests.
const TWinInet* LoadWinInet(const char* libraryName = "wininet.dll");
void UnloadWinInet();

// The text of a failed WinINet call: the server's last response (up to 3000
// characters), else the table's description, else the system's message.
std::string DescribeInternetError(const TWinInet& api, std::uint32_t code);

// A WinINet handle closed at the end of its scope (never raises).
class TInternetHandle {
 public:
  TInternetHandle(const TWinInet& api, HINTERNET handle) : api_(&api), handle_(handle) {}
  TInternetHandle(const TInternetHandle&) = delete;
  TInternetHandle& operator=(const TInternetHandle&) = delete;
  ~TInternetHandle() { Close(); }
  HINTERNET Get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  bool Close() {
    if (handle_ == nullptr) return true;
    const bool ok = api_->InternetCloseHandle(handle_) != FALSE;
    handle_ = nullptr;
    return ok;
  }

 private:
  const TWinInet* api_;
  HINTERNET handle_;
};

// The response's header lines as received, status line first (at most 64 KiB).
std::string QueryRawHeaders(const TWinInet& api, HINTERNET request);

// Writes the bytes in pieces of kWritePiece; afterPiece gets the bytes written so far.
bool WriteInPieces(const TWinInet& api, HINTERNET handle, std::string_view bytes,
                   const std::function<void(std::size_t)>& afterPiece);

// Sets the connect, send and receive time-outs of a request (or connection) handle.
void SetInternetTimeouts(const TWinInet& api, HINTERNET handle, std::uint32_t timeoutMs);

}  // namespace cv
