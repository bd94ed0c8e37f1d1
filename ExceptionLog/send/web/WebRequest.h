// The portable pieces of web delivery: splitting a URL or a proxy text, URL encoding,
// the multipart bodies of the one-shot upload and of the connection class, the
// progress figures, the redirect rules, the WinINet error descriptions and the warning
// a failed upload leaves. No platform headers: the WinINet calls that use these live
// in WebUpload_win32.cpp and HttpConnection_win32.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ExceptionLog/send/mail/MailMessage.h"
#include "ExceptionLog/send/mail/SmtpSession.h"

namespace cv {

// ---- URLs ------------------------------------------------------------------------

struct TUrlParts {
  bool Valid = true;       // false: a port that is not a number
  std::string Scheme;      // before "://"
  std::string UserName;    // before ":" (percent-decoded)
  std::string Password;    // before "@" (percent-decoded)
  std::string Host;        // before "/"
  std::string Path;        // the rest, without its final "/"
  bool HasPort = false;
  std::uint16_t Port = 0;
};

// Splits a URL or a proxy text: a port only as ":digits" at the very end, then the
// scheme, the user name, the password and the host, each split off when every
// character before its separator may stand there. Credentials may carry their
// reserved characters percent-encoded ("p%40ss%21" for "p@ss!"); they are decoded
// after the split, so a password holding "@" or ":" no longer moves the host.
TUrlParts SplitUrl(std::string_view url);

// Letters and digits stay, every other byte becomes "%" and two upper-case hex digits.
std::string UrlEncode(std::string_view text);
// "%" and two hex digits become that byte; anything else stays as it is.
std::string PercentDecode(std::string_view text);

// A connection's target: the URL's parts as the connection uses them.
struct TConnectionTarget {
  bool Valid = false;
  std::string HostName;
  std::uint16_t Port = 80;
  bool UseHTTPS = false;
  std::string UserName, Password;
  std::string BasePath = "/";  // always begins and ends with "/"
  bool UseProxy = false;
  std::string ProxyHost;
  std::uint16_t ProxyPort = 8080;
  std::string ProxyUserName, ProxyPassword;
};
// The connection URL and the proxy text parsed (a proxy text that is empty or begins
// with ":" means no proxy).
TConnectionTarget ParseConnectionTarget(std::string_view url, std::string_view proxyText);

// The proxy of the uploads: "host:port" (or ":port" for none), user name, password.
struct TProxyRecord {
  std::string ProxyText;
  std::string UserName;
  std::string Password;
};
// The proxy host and port of a proxy text as WinINet's proxy list takes it ("host:port"),
// empty when the text names no host.
std::string ProxyListOf(std::string_view proxyText);

// ---- Multipart bodies ------------------------------------------------------------

// A pseudo-random number source: each call returns a number from 0 to 65534.
using TRandomSource = std::function<unsigned()>;
// The process's own source (seeded from the clock once).
TRandomSource DefaultRandomSource();
// 27 hyphens and three groups of four upper-case hex digits.
std::string MakeFormBoundary(const TRandomSource& random);

using TFormFields = std::vector<std::pair<std::string, std::string>>;

// The body of the connection class: the fields, then each file under its field name
// (a missing file goes as an empty part with an empty file name), then the end line.
std::string BuildFormBody(std::string_view boundary, const TFormFields& fields, const TFormFields& files,
                          TMailEnvironment& environment);
// The body of the one-shot upload: the fields, then file i as "cv_upload_file_<i>"
// under display name i; a missing file is skipped but keeps its index. existing
// receives how many files went in.
std::string BuildUploadBody(std::string_view boundary, const TFormFields& fields,
                            const std::vector<std::string>& displayNames, const std::vector<std::string>& paths,
                            TMailEnvironment& environment, std::size_t* existing = nullptr);

// "Content-Type: multipart/form-data; boundary=" + boundary
std::string MultipartContentType(std::string_view boundary);
// "Authorization: Basic " + Base64(user ":" password), empty when both are empty.
std::string BasicAuthorizationHeader(std::string_view user, std::string_view password);
// The same for a proxy ("Proxy-Authorization: Basic ..."): sent with each plain HTTP
// request through the proxy, so that no 407 round trip is needed (Wine's resend after
// a 407 loses the connection to tinyproxy now and then). Never for HTTPS, where the
// header would travel inside the tunnel to the server.
std::string ProxyAuthorizationHeader(std::string_view user, std::string_view password);
// GET: the fields appended to the query; POST (form): the body.
std::string FormQuery(const TFormFields& fields, bool encodeNames);

// ---- Progress --------------------------------------------------------------------

// Request bodies are written in pieces of this size.
inline constexpr std::size_t kWritePiece = 64 * 1024;
// The percentage after the piece that ends at `written` (counted as full), at most 100.
int PiecePercent(std::size_t written, std::size_t total);
// The progress bar of the connection's "Sending message..." / "Modifying..." events.
int ConnectionBarPosition(int event, int value);

// ---- Responses and redirects -----------------------------------------------------

// The value of the first header line "name: value" (name without regard to case),
// trimmed; empty when absent. Raw headers are CR LF separated lines.
std::string HeaderValue(std::string_view rawHeaders, std::string_view name);
// The status line's code as a number; false when it is not one.
bool ParseStatusCode(std::string_view text, int& code);

// The code of a status line ("HTTP/1.1 200 OK"): its second word, three digits; false
// otherwise (the platform passes "2x0" on as "2").
bool ParseStatusLine(std::string_view rawHeaders, int& code, std::string& text);

// A request path split as Execute needs it.
struct TRequestPath {
  std::string Directory;  // up to and including the last "/" before the query
  std::string Page;       // after it, without the query
  std::string Query;      // from the first "?", empty when none
};
TRequestPath SplitRequestPath(std::string_view path);

enum class TRedirectKind { None, Repeat, Final, Refused };
struct TRedirect {
  TRedirectKind Kind = TRedirectKind::None;
  std::string Path;   // the new request path (host-relative)
  std::string Error;  // why a redirect was refused
};
// At most this many redirects are followed in one Execute.
inline constexpr int kMaxRedirects = 10;
// What a response asks for: 200 with "Refresh: ...url=..." and 302 repeat the request
// as a GET of the new path; 301 and 303 are final. An absolute URL is kept (path and
// query) only when it names the same host and port; else the redirect is refused.
TRedirect ResolveRedirect(int status, std::string_view rawHeaders, const TConnectionTarget& target);

// ---- Errors and results ----------------------------------------------------------

// The fixed description of a WinINet error code, empty when the table has none.
std::string_view InternetErrorDescription(std::uint32_t code);

// Upload results besides the HTTP status codes and system error codes.
inline constexpr int kWinInetMissing = -1;
inline constexpr int kStatusNotNumber = 0x7FFFFFFF;
// System and WinINet codes the portable code gives itself.
inline constexpr int kInvalidHandle = 6;        // not connected
inline constexpr int kNotEnoughMemory = 8;      // a body too big to hold
inline constexpr int kReadFault = 30;           // a file that could not be read
inline constexpr int kTimedOut = 12002;         // no answer in time
inline constexpr int kRedirectFailed = 12156;   // a redirect refused or too many

// The warning text of a failed upload ("HTTP error code: 500 (Internal Server Error)"),
// empty for success.
std::string WebResultText(std::string_view protocol, int code, std::string_view errorText);
// Records the result as a warning (eeWebHTTPError / eeWebHTTPSError / eeWebFTPError by
// the protocol's name); true for success.
bool ReportWebResult(TSendFeedback& feedback, std::string_view protocol, int code, std::string_view errorText);

}  // namespace cv
