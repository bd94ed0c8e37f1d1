// The one-shot uploads over WinINet. Never raises: every failure is a result code with
// its text. No certificate check is ever switched off: an HTTPS server must present
// a certificate the system trusts, for the name it was reached by.
#include <algorithm>
#include <new>

#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/send/web/WebUpload.h"
#include "ExceptionLog/send/web/WinInet_win32.h"

namespace cv {

namespace {

// Reload, no cache writing, keep the connection, no automatic redirect, ignore
// redirects to HTTP and HTTPS, no user interface, no cookies (+ secure for HTTPS).
constexpr DWORD kUploadFlags = 0x8468C200;
// ORed into the request flags only when UseHTTPS is set, so a plain HTTP upload goes out without
// it.
constexpr DWORD kSecureFlag = INTERNET_FLAG_SECURE;

// Loads WinINet for the scope of one upload.
class TWinInetUse {
 public:
  // api_ is null when the library cannot be loaded or lacks a required entry. The destructor
  // unloads only after a successful load, so each load is matched by one unload of the shared
  // count.
  explicit TWinInetUse(const std::string& name) : api_(LoadWinInet(name.c_str())) {}
  ~TWinInetUse() {
    if (api_ != nullptr) UnloadWinInet();
  }
  TWinInetUse(const TWinInetUse&) = delete;
  TWinInetUse& operator=(const TWinInetUse&) = delete;
  const TWinInet* Api() const { return api_; }

 private:
  const TWinInet* api_;
};

// Progress may be empty, so every event goes through here rather than calling it directly.
void Report(const TWebUpload& upload, int event, std::size_t total, std::size_t done) {
  if (upload.Progress) upload.Progress(event, total, done);
}

// A zero error code is mapped to the internal-error code, because a result code of 0 means success
// and a failed step must never read as one.
TWebResult Failure(const TWinInet& api, DWORD code) {
  TWebResult r;
  r.Code = static_cast<int>(code != 0 ? code : ERROR_INTERNET_INTERNAL_ERROR);
  r.ErrorText = DescribeInternetError(api, static_cast<std::uint32_t>(r.Code));
  return r;
}

// GetLastError is read while the return value is built, so the call that failed is still the last
// one. Handle destructors in the caller run only after the result exists, so their closes cannot
// overwrite the code.
TWebResult LastFailure(const TWinInet& api) { return Failure(api, ::GetLastError()); }

// Code 2, the system's file-not-found code, which the upload functions document for "none of the
// files exists".
TWebResult NoFiles() {
  TWebResult r;
  r.Code = ERROR_FILE_NOT_FOUND;
  r.ErrorText = "None of the files to send exists.";
  return r;
}

TWebResult OutOfMemory() {
  TWebResult r;
  r.Code = ERROR_NOT_ENOUGH_MEMORY;
  r.ErrorText = "Not enough memory to hold the files to send.";
  return r;
}

// The session: through the proxy when the proxy text names a host, else as the
// system is configured.
HINTERNET OpenSession(const TWinInet& api, const TProxyRecord& proxy) {
  // An empty list means the proxy text names no host, so the system's own proxy settings apply.
  // Otherwise every host except local names ("<local>") goes through the named proxy.
  const std::string list = ProxyListOf(proxy.ProxyText);
  if (list.empty()) return api.InternetOpenA("Corvane", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  return api.InternetOpenA("Corvane", INTERNET_OPEN_TYPE_PROXY, list.c_str(), "<local>", 0);
}

// With neither a user name nor a password nothing is set and the step counts as done. The
// credentials go on the request handle, not the session.
bool SetProxyCredentials(const TWinInet& api, HINTERNET request, const TProxyRecord& proxy) {
  if (proxy.UserName.empty() && proxy.Password.empty()) return true;
  return api.InternetSetOptionA(request, INTERNET_OPTION_PROXY_USERNAME, const_cast<char*>(proxy.UserName.c_str()),
                                static_cast<DWORD>(proxy.UserName.size())) &&
         api.InternetSetOptionA(request, INTERNET_OPTION_PROXY_PASSWORD, const_cast<char*>(proxy.Password.c_str()),
                                static_cast<DWORD>(proxy.Password.size()));
}

// Writes the body in pieces, reporting after each.
bool WritePieces(const TWinInet& api, HINTERNET handle, const std::string& body, std::size_t progressTotal,
                 std::size_t progressStart, const TWebUpload& upload) {
  // The bytes done are clamped to progressTotal, so a progress start plus a piece can never report
  // more than the total.
  return WriteInPieces(api, handle, body, [&](std::size_t written) {
    Report(upload, 2, progressTotal, std::min(progressTotal, progressStart + written));
  });
}

// Steps run in this order: session, connection, request, headers, proxy credentials, send, then
// the answer. The handles are declared in that order and close in reverse when any return leaves.
TWebResult PostBody(const TWinInet& api, const TWebUpload& upload, const std::string& body,
                    const std::string& boundary) {
  const TInternetHandle session(api, OpenSession(api, upload.Proxy));
  if (!session) return LastFailure(api);
  SetInternetTimeouts(api, session.Get(), upload.TimeoutMs);
  const TInternetHandle connection(api, api.InternetConnectA(session.Get(), upload.Host.c_str(), upload.Port, nullptr,
                                                            nullptr, INTERNET_SERVICE_HTTP, 0, 0));
  if (!connection) return LastFailure(api);
  Report(upload, 1, body.size(), 0);
  // An empty upload path posts to the server root.
  const std::string path = upload.Path.empty() ? "/" : upload.Path;
  const TInternetHandle request(api, api.HttpOpenRequestA(connection.Get(), "POST", path.c_str(), nullptr, nullptr,
                                                         nullptr, kUploadFlags | (upload.UseHTTPS ? kSecureFlag : 0), 0));
  if (!request) return LastFailure(api);
  // On the request handle: Wine ignores time-outs set on the session only.
  SetInternetTimeouts(api, request.Get(), upload.TimeoutMs);
  std::string headers = MultipartContentType(boundary) + "\r\n";
  const std::string authorization = BasicAuthorizationHeader(upload.UserName, upload.Password);
  if (!authorization.empty()) headers += authorization + "\r\n";
  // Same test as in OpenSession, so the request is treated as proxied exactly when the session was
  // opened through a proxy.
  const bool proxied = !ProxyListOf(upload.Proxy.ProxyText).empty();
  if (proxied && !upload.UseHTTPS) {
    const std::string proxyAuthorization = ProxyAuthorizationHeader(upload.Proxy.UserName, upload.Proxy.Password);
    if (!proxyAuthorization.empty()) headers += proxyAuthorization + "\r\n";
  }
  if (!api.HttpAddRequestHeadersA(request.Get(), headers.c_str(), static_cast<DWORD>(headers.size()),
                                  HTTP_ADDREQ_FLAG_ADD))
    return LastFailure(api);
  if (!SetProxyCredentials(api, request.Get(), upload.Proxy)) return LastFailure(api);

  if (proxied) {
    // Through a proxy the body goes whole with the request: the streamed send does
    // not answer a proxy's 407 and, over HTTPS, reads the proxy's own answer.
    if (!api.HttpSendRequestA(request.Get(), nullptr, 0, const_cast<char*>(body.data()),
                              static_cast<DWORD>(body.size())))
      return LastFailure(api);
    // The whole body went in one call, so progress jumps straight from 0 to full.
    Report(upload, 2, body.size(), body.size());
  } else {
    // The streamed send announces the total length first, then writes the pieces and ends the
    // request. Progress therefore advances per 64 KiB piece.
    INTERNET_BUFFERSA buffers{};
    buffers.dwStructSize = sizeof buffers;
    buffers.dwBufferTotal = static_cast<DWORD>(body.size());
    if (!api.HttpSendRequestExA(request.Get(), &buffers, nullptr, 0, 0)) return LastFailure(api);
    if (!WritePieces(api, request.Get(), body, body.size(), 0, upload)) return LastFailure(api);
    if (!api.HttpEndRequestA(request.Get(), nullptr, 0, 0)) return LastFailure(api);
  }

  // Code 0 means success and stays unchanged only when the status is 200.
  TWebResult result;
  int status = 0;
  const std::string raw = QueryRawHeaders(api, request.Get());
  std::string statusText;
  // If the raw headers are empty, QueryRawHeaders failed or the server sent nothing, and this is
  // reported as a time-out.
  if (TrimText(raw).empty()) {
    // The send reported success, but no answer came (Wine, when the wait ran out).
    result.Code = ERROR_INTERNET_TIMEOUT;
    result.ErrorText = std::string(InternetErrorDescription(ERROR_INTERNET_TIMEOUT));
  } else if (!ParseStatusLine(raw, status, statusText)) {
    result.Code = kStatusNotNumber;
    result.ErrorText = "The server's status is not a number.";
  } else if (status != 200) {
    result.Code = status;
    // A status other than 200 becomes the code, with its reason text as the error, e.g. 500 with
    // "Internal Server Error".
    result.ErrorText = SingleLine(statusText);
  }
  return result;
}

// A file's size without reading it when the system can tell.
std::size_t FileSize(const std::string& path, TMailEnvironment& environment) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) && data.nFileSizeHigh == 0)
    return data.nFileSizeLow;
  return environment.ReadFile(path).size();
}

// For "" the name is used as is; for "logs" or "logs/" the name becomes "logs/a.txt".
std::string RemoteName(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// The leading reply code of the server's last response, 0 when there is none.
int LastReplyCode(const TWinInet& api, std::string& text) {
  char buffer[3001] = {};
  DWORD error = 0;
  DWORD size = sizeof buffer - 1;
  if (!api.InternetGetLastResponseInfoA(&error, buffer, &size)) return 0;
  text = TrimText(std::string(buffer, size < sizeof buffer ? size : sizeof buffer - 1));
  // The last line carries the final reply.
  const std::size_t lastLine = text.find_last_of('\n');
  const std::string_view line = lastLine == std::string::npos ? std::string_view(text) : std::string_view(text).substr(lastLine + 1);
  int code = 0;
  if (line.size() < 3 || !ParseStatusCode(line.substr(0, 3), code)) return 0;
  text = SingleLine(text);
  return code;
}

// FTP ignores the upload's proxy: an empty record opens the session as the system is configured,
// in passive mode. Files are read one at a time. The first failing file ends the run, and files
// already stored stay on the server.
TWebResult StoreFiles(const TWinInet& api, const TWebUpload& upload, TMailEnvironment& environment,
                      std::size_t total) {
  const TInternetHandle session(api, OpenSession(api, TProxyRecord{}));
  if (!session) return LastFailure(api);
  SetInternetTimeouts(api, session.Get(), upload.TimeoutMs);
  const TInternetHandle connection(api, api.InternetConnectA(session.Get(), upload.Host.c_str(), upload.Port,
                                                            upload.UserName.c_str(), upload.Password.c_str(),
                                                            INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 0));
  if (!connection) return LastFailure(api);
  SetInternetTimeouts(api, connection.Get(), upload.TimeoutMs);
  Report(upload, 1, total, 0);
  std::size_t before = 0;
  for (std::size_t i = 0; i < upload.Paths.size(); ++i) {
    const std::string& path = upload.Paths[i];
    // Missing files are skipped but i still advances, so display name i stays paired with path i.
    if (path.empty() || !environment.FileExists(path)) continue;
    const std::string bytes = environment.ReadFile(path);
    // When there are fewer display names than paths, the path's own file name is used.
    const std::string name = i < upload.DisplayNames.size() ? upload.DisplayNames[i] : std::string(FileNameOf(path));
    const std::string remote = RemoteName(upload.Path, name);
    TInternetHandle file(api, api.FtpOpenFileA(connection.Get(), remote.c_str(), GENERIC_WRITE,
                                               FTP_TRANSFER_TYPE_BINARY, 0));
    if (!file) return LastFailure(api);
    if (!WritePieces(api, file.Get(), bytes, total, before, upload)) return LastFailure(api);
    if (!file.Close()) return LastFailure(api);
    // A close may succeed although the server refused the data ("552"): its last
    // reply decides.
    std::string reply;
    const int code = LastReplyCode(api, reply);
    // A code of 0, meaning no reply could be read, counts as success. Only codes outside 200–299
    // fail, e.g. 552 returns {552, its reply line}.
    if (code != 0 && (code < 200 || code > 299)) return TWebResult{code, reply};
    // Counts only the files stored so far, giving the next file's progress offset.
    before += bytes.size();
  }
  return TWebResult{};
}

}  // namespace

// The whole multipart body is built in memory before connecting. The library stays loaded for the
// whole call, so every handle in PostBody is closed before the unload.
TWebResult UploadFilesHTTP(const TWebUpload& upload) {
  const TWinInetUse use(upload.LibraryName);
  if (use.Api() == nullptr) return TWebResult{kWinInetMissing, std::string()};
  const TWinInet& api = *use.Api();
  try {
    TMailEnvironment& environment = EnvironmentOrSystem(upload.Environment);
    const std::string boundary = MakeFormBoundary(DefaultRandomSource());
    std::size_t existing = 0;
    const std::string body =
        BuildUploadBody(boundary, upload.Fields, upload.DisplayNames, upload.Paths, environment, &existing);
    // existing counts the files that actually went into the body. With none, nothing is sent.
    if (existing == 0) return NoFiles();
    Report(upload, 0, body.size(), 0);
    return PostBody(api, upload, body, boundary);
  } catch (const std::bad_alloc&) {
    // A body too large to allocate yields code 8 instead of an exception.
    return OutOfMemory();
  } catch (const std::exception& e) {
    // Any other exception, such as a file read that throws, becomes code 30 with its message on
    // one line.
    return TWebResult{ERROR_READ_FAULT, SingleLine(e.what())};
  }
}

// A first pass only totals the sizes for the progress events. StoreFiles reads each file again
// when it sends it.
TWebResult UploadFilesFTP(const TWebUpload& upload) {
  const TWinInetUse use(upload.LibraryName);
  if (use.Api() == nullptr) return TWebResult{kWinInetMissing, std::string()};
  const TWinInet& api = *use.Api();
  try {
    TMailEnvironment& environment = EnvironmentOrSystem(upload.Environment);
    std::size_t total = 0, existing = 0;
    for (const std::string& path : upload.Paths)
      if (!path.empty() && environment.FileExists(path)) {
        total += FileSize(path, environment);
        ++existing;
      }
    if (existing == 0) return NoFiles();
    Report(upload, 0, total, 0);
    return StoreFiles(api, upload, environment, total);
  } catch (const std::bad_alloc&) {
    return OutOfMemory();
  } catch (const std::exception& e) {
    return TWebResult{ERROR_READ_FAULT, SingleLine(e.what())};
  }
}

// The upload is taken by value so that UseHTTPS can be forced here without changing the caller's
// record.
TWebResult SendWebHTTP(TWebUpload upload, TSendFeedback& feedback) {
  upload.UseHTTPS = false;
  TWebResult r = UploadFilesHTTP(upload);
  ReportWebResult(feedback, "HTTP", r.Code, r.ErrorText);
  return r;
}

TWebResult SendWebHTTPS(TWebUpload upload, TSendFeedback& feedback) {
  upload.UseHTTPS = true;
  TWebResult r = UploadFilesHTTP(upload);
  ReportWebResult(feedback, "HTTPS", r.Code, r.ErrorText);
  return r;
}

// Nothing is changed, so a reference is enough; ReportWebResult records the warning under "FTP".
TWebResult SendWebFTP(const TWebUpload& upload, TSendFeedback& feedback) {
  TWebResult r = UploadFilesFTP(upload);
  ReportWebResult(feedback, "FTP", r.Code, r.ErrorText);
  return r;
}

}  // namespace cv
