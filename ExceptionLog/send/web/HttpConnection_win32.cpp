// The tracker conversation's connection over WinINet. Every request carries its own
// 30 s time-outs (Wine ignores those of the session) and the reading of an answer is
// bounded in size and time. No certificate check is ever switched off.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/send/web/HttpConnection.h"
#include "ExceptionLog/send/web/WinInet_win32.h"

namespace cv {

namespace {

// Reload, no cache writing, keep the connection, no automatic redirect, ignore
// redirects to HTTP and HTTPS, no user interface (cookies stay on: the trackers'
// sessions live in them).
constexpr DWORD kRequestFlags = 0x8460C200;
// No cache writing, keep the connection.
constexpr DWORD kConnectFlags = 0x04400000;

// Casts the opaque table pointer kept in api_ back to the WinINet function table. The pointer is
// dereferenced as is, so it must not be null.
const TWinInet& Api(const void* api) { return *static_cast<const TWinInet*>(api); }

}  // namespace

// The base constructor runs first and parses the URL and proxy text, so target_ is filled before
// Valid and UseProxy are read here.
THTTPConnection::THTTPConnection(std::string_view url, std::string_view proxyText, TSendFeedback* feedback,
                                 TMailEnvironment* environment, std::uint32_t timeoutMs, const char* libraryName)
    : THTTPConnectionBase(url, proxyText, environment), feedback_(feedback), timeoutMs_(timeoutMs) {
  api_ = LoadWinInet(libraryName);
  // Without WinINet or with an invalid target, the object stays unconnected without raising, and
  // Connected() then reports false.
  if (api_ == nullptr || !target_.Valid) return;
  // If Connect raises, WinINet is unloaded and api_ cleared before rethrowing. A constructor that
  // throws never reaches the destructor, so nothing else would unload it.
  try {
    Connect();
  } catch (...) {
    UnloadWinInet();
    api_ = nullptr;
    throw;
  }
}

THTTPConnection::~THTTPConnection() {
  try {
    // Disconnect raises on a failed close, and a destructor must not let that escape. A
    // conversation that was never connected skips the close.
    if (Connected()) Disconnect();
  } catch (...) {
    // A failed close at the end of a conversation changes nothing for the report.
  }
  // Unloading comes after Disconnect because closing the handles still calls through the table.
  if (api_ != nullptr) UnloadWinInet();
}

void THTTPConnection::Connect() {
  // Event 0 is reported even when WinINet is missing; the early return then leaves connection_
  // null.
  Notify(0, 0);
  if (api_ == nullptr) return;
  const TWinInet& api = Api(api_);
  HINTERNET session = nullptr;
  // Through a proxy the session gets the list "host:port" with "<local>" as bypass. Without one it
  // takes the system's preconfigured settings.
  if (target_.UseProxy) {
    const std::string list = target_.ProxyHost + ":" + std::to_string(target_.ProxyPort);
    session = api.InternetOpenA("Corvane", INTERNET_OPEN_TYPE_PROXY, list.c_str(), "<local>", 0);
  } else {
    session = api.InternetOpenA("Corvane", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  }
  HINTERNET connection = nullptr;
  if (session != nullptr) {
    SetInternetTimeouts(api, session, timeoutMs_);
    // An empty user name or password is passed as null, so the server is not given an empty
    // credential.
    connection = api.InternetConnectA(session, target_.HostName.c_str(), target_.Port,
                                      target_.UserName.empty() ? nullptr : target_.UserName.c_str(),
                                      target_.Password.empty() ? nullptr : target_.Password.c_str(),
                                      INTERNET_SERVICE_HTTP, kConnectFlags, 0);
  }
  // Only the session can exist here; it is closed before raising so no handle leaks, and neither
  // member has been set.
  if (connection == nullptr) {
    if (session != nullptr) api.InternetCloseHandle(session);
    throw EWebConnectionError("Cannot create an HTTP connection with the host: " + target_.HostName);
  }
  // Both members are stored only after both handles exist, so Connected() never sees a half-made
  // connection.
  session_ = session;
  connection_ = connection;
  Notify(1, 0);
}

void THTTPConnection::Disconnect() {
  Notify(8, 0);
  if (api_ == nullptr) return;
  const TWinInet& api = Api(api_);
  bool ok = true;
  // The close call sits left of && ok so it runs even after an earlier failure. This way both
  // handles are always attempted.
  if (connection_ != nullptr) ok = api.InternetCloseHandle(static_cast<HINTERNET>(connection_)) != FALSE && ok;
  if (session_ != nullptr) ok = api.InternetCloseHandle(static_cast<HINTERNET>(session_)) != FALSE && ok;
  // The members are cleared before raising, so a later Disconnect, such as the destructor's, does
  // not close them a second time.
  connection_ = nullptr;
  session_ = nullptr;
  if (!ok) throw EWebConnectionError("Cannot close the HTTP connection with the host: " + target_.HostName);
  Notify(9, 0);
}

void THTTPConnection::Notify(int event, int value) {
  if (feedback_ == nullptr) return;
  if (const std::optional<TCustomText> text = ConnectionEventText(event)) feedback_->Status(*text);
  // Event 0 resets the bar to zero. For other events, ConnectionBarPosition returns a negative
  // value when the bar should not move.
  if (event == 0) feedback_->Progress(0);
  if (const int bar = ConnectionBarPosition(event, value); bar >= 0) feedback_->Progress(bar);
}

bool THTTPConnection::SendRequest(const TOutgoingRequest& request, TIncomingResponse& response) {
  const TWinInet& api = Api(api_);
  // A zero code, when GetLastError reported nothing, becomes ERROR_INTERNET_INTERNAL_ERROR, so a
  // failed exchange always carries a nonzero ErrorCode.
  auto fail = [&](DWORD code) {
    response.ErrorCode = static_cast<std::int32_t>(code != 0 ? code : ERROR_INTERNET_INTERNAL_ERROR);
    response.ErrorText = DescribeInternetError(api, static_cast<std::uint32_t>(response.ErrorCode));
    return false;
  };
  const TInternetHandle handle(
      api, api.HttpOpenRequestA(static_cast<HINTERNET>(connection_), request.Post ? "POST" : "GET",
                                request.Object.c_str(), nullptr, nullptr, nullptr,
                                kRequestFlags | (target_.UseHTTPS ? INTERNET_FLAG_SECURE : 0), 0));
  if (!handle) return fail(::GetLastError());
  SetInternetTimeouts(api, handle.Get(), timeoutMs_);
  if (!request.Headers.empty() &&
      !api.HttpAddRequestHeadersA(handle.Get(), request.Headers.c_str(), static_cast<DWORD>(request.Headers.size()),
                                  HTTP_ADDREQ_FLAG_ADD))
    return fail(::GetLastError());
  if (target_.UseProxy && (!target_.ProxyUserName.empty() || !target_.ProxyPassword.empty())) {
    if (!api.InternetSetOptionA(handle.Get(), INTERNET_OPTION_PROXY_USERNAME,
                                const_cast<char*>(target_.ProxyUserName.c_str()),
                                static_cast<DWORD>(target_.ProxyUserName.size())) ||
        !api.InternetSetOptionA(handle.Get(), INTERNET_OPTION_PROXY_PASSWORD,
                                const_cast<char*>(target_.ProxyPassword.c_str()),
                                static_cast<DWORD>(target_.ProxyPassword.size())))
      return fail(::GetLastError());
  }

  const std::size_t length = request.Body.size();
  // An empty body or a proxied request goes in one HttpSendRequestA call. Otherwise the total
  // length is announced first and the body is written in pieces, reporting upload percentages.
  if (length == 0 || target_.UseProxy) {
    // Through a proxy the body goes whole with the request (see WebUpload_win32.cpp).
    if (!api.HttpSendRequestA(handle.Get(), nullptr, 0, length == 0 ? nullptr : const_cast<char*>(request.Body.data()),
                              static_cast<DWORD>(length)))
      return fail(::GetLastError());
  } else {
    INTERNET_BUFFERSA buffers{};
    buffers.dwStructSize = sizeof buffers;
    buffers.dwBufferTotal = static_cast<DWORD>(length);
    if (!api.HttpSendRequestExA(handle.Get(), &buffers, nullptr, 0, 0)) return fail(::GetLastError());
    const bool written = WriteInPieces(api, handle.Get(), request.Body, [&](std::size_t done) {
      if (request.ReportProgress) Notify(6, PiecePercent(done, length));
    });
    if (!written || !api.HttpEndRequestA(handle.Get(), nullptr, 0, 0)) return fail(::GetLastError());
  }
  if (request.ReportProgress) Notify(6, 100);

  response.RawHeaders = QueryRawHeaders(api, handle.Get());
  // Headers that are empty or only blanks are treated as a time-out.
  if (TrimText(response.RawHeaders).empty()) return fail(ERROR_INTERNET_TIMEOUT);
  response.StatusIsNumber = ParseStatusLine(response.RawHeaders, response.StatusCode, response.StatusText);
  // A status line without a number is returned as success with no body read; the caller judges it.
  if (!response.StatusIsNumber) return true;

  int announced = 0;
  // announced is the divisor of the read progress. A missing, unreadable or non-positive
  // Content-Length becomes 1 to avoid a division by zero.
  if (!ParseStatusCode(HeaderValue(response.RawHeaders, "Content-Length"), announced) || announced <= 0) announced = 1;
  // The whole answer within the time-out, and no longer than kMaxBody: a server that
  // trickles or never ends cannot hold the report.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_);
  char buffer[4096];
  for (;;) {
    DWORD wanted = sizeof buffer;
    // When InternetQueryDataAvailable is not in the table, reads ask for whole 4096-byte chunks,
    // and the loop ends on a zero-byte read.
    if (api.InternetQueryDataAvailable != nullptr) {
      DWORD available = 0;
      if (!api.InternetQueryDataAvailable(handle.Get(), &available, 0, 0)) return fail(::GetLastError());
      if (available == 0) break;
      wanted = std::min<DWORD>(available, wanted);
    }
    DWORD read = 0;
    if (!api.InternetReadFile(handle.Get(), buffer, wanted, &read)) return fail(::GetLastError());
    if (read == 0) break;
    // The check comes before appending, so Body never exceeds kMaxBody. This failure sets its own
    // error text instead of going through fail.
    if (response.Body.size() + read > kMaxBody) {
      response.ErrorCode = ERROR_HTTP_INVALID_SERVER_RESPONSE;
      response.ErrorText = "The server's answer is longer than 8 MiB.";
      return false;
    }
    response.Body.append(buffer, read);
    if (request.ReportProgress)
      Notify(6, static_cast<int>(std::lround(static_cast<double>(response.Body.size()) / announced * 5 + 95)));
    // The deadline is checked after each chunk, so a single read that blocks is bounded only by
    // the request's time-outs.
    if (std::chrono::steady_clock::now() > deadline) return fail(ERROR_INTERNET_TIMEOUT);
  }
  return true;
}

}  // namespace cv
