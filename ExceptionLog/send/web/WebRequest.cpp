/*
 * Prepares and reads the text of HTTP exchanges; all work is on strings, with files read through a
 * TMailEnvironment. SplitUrl breaks a URL into scheme, credentials, host, port and path, and
 * ParseConnectionTarget and ProxyListOf build on it to fill a connection target and a proxy entry.
 * The multipart helpers wrap fields and files in parts around one boundary from MakeFormBoundary,
 * which must be the same boundary given to MultipartContentType. The response helpers pull headers
 * and the status out of raw header text and accept a redirect only to the same server, while the
 * last helpers turn progress counts and WinINet error codes into bar positions and warnings.
 */
#include "ExceptionLog/send/web/WebRequest.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "ExceptionLog/base/Codecs.h"
#include "ExceptionLog/base/Text.h"

namespace cv {

namespace {

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Gives -1 for anything that is not a hex digit, which PercentDecode uses to leave a malformed
// escape as it is.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = AsciiLower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// What may stand before a separator: a host's characters, and for the credentials
// also "%" (their percent-encoded bytes) and the other unreserved characters.
bool HostChar(char c) { return IsAlnum(c) || c == '-' || c == '.'; }
bool CredentialChar(char c) { return HostChar(c) || c == '%' || c == '_' || c == '~'; }

// Splits off the part before sep when it occurs and every character before it passes.
bool SplitOff(std::string& rest, std::string_view sep, bool (*allowed)(char), std::string& part) {
  const std::size_t at = rest.find(sep);
  if (at == std::string::npos) return false;
  // Every character before the separator must pass, so a later separator is not taken: in
  // "host/a:b" the ":" is not split off as credentials because "/" fails CredentialChar.
  for (std::size_t i = 0; i < at; ++i)
    if (!allowed(rest[i])) return false;
  part = rest.substr(0, at);
  // The separator is consumed with the part; on failure rest is untouched and part keeps its
  // previous value.
  rest.erase(0, at + sep.size());
  return true;
}

void AppendPart(std::string& out, std::string_view boundary, std::string_view disposition,
                std::string_view content) {
  // Each part is "--boundary", the Content-Disposition line, an empty line, the raw content and
  // CRLF; content is written without escaping.
  out += "--";
  out += boundary;
  out += "\r\nContent-Disposition: form-data; ";
  out += disposition;
  out += "\r\n\r\n";
  out += content;
  out += "\r\n";
}

void AppendFieldParts(std::string& out, std::string_view boundary, const TFormFields& fields) {
  for (const auto& [name, value] : fields) AppendPart(out, boundary, "name=\"" + name + "\";", value);
}

void AppendFilePart(std::string& out, std::string_view boundary, std::string_view name, std::string_view fileName,
                    std::string_view bytes) {
  std::string disposition = "name=\"";
  disposition += name;
  disposition += "\"; filename=\"";
  disposition += fileName;
  // The Content-Type line rides inside the disposition text so it lands as its own header line
  // before the empty line.
  disposition += "\";\r\nContent-Type: application/octet-stream";
  AppendPart(out, boundary, disposition, bytes);
}

void AppendEnd(std::string& out, std::string_view boundary) {
  out += "--";
  out += boundary;
  // The closing delimiter adds a trailing "--" and must follow all parts.
  out += "--\r\n";
}

}  // namespace

// ---- URLs ------------------------------------------------------------------------

TUrlParts SplitUrl(std::string_view url) {
  TUrlParts parts;
  std::string rest = TrimText(url);
  // The added "/" gives every URL one final slash, which both the port search below and the host
  // split at the end rely on.
  if (!rest.empty() && rest.back() != '/') rest += '/';
  // A port only at the very end: ":" and digits before the final "/".
  if (rest.size() >= 2) {
    std::size_t start = rest.size() - 1;
    while (start > 0 && IsDigit(rest[start - 1])) --start;
    if (start < rest.size() - 1 && start > 0 && rest[start - 1] == ':') {
      const std::string digits = rest.substr(start, rest.size() - 1 - start);
      unsigned long port = 0;
      for (char c : digits) {
        port = port * 10 + static_cast<unsigned long>(c - '0');
        if (port > 65535) break;
      }
      // More than five digits or a value above 65535, e.g. ":70000", makes the whole URL invalid;
      // the loop stops early so long digit runs cannot overflow.
      if (digits.size() > 5 || port > 65535) {
        parts.Valid = false;
        return parts;
      }
      parts.HasPort = true;
      parts.Port = static_cast<std::uint16_t>(port);
      rest.erase(start - 1, rest.size() - start);
    }
  }
  SplitOff(rest, "://", HostChar, parts.Scheme);
  std::string user, password;
  SplitOff(rest, ":", CredentialChar, user);
  SplitOff(rest, "@", CredentialChar, password);
  // Credentials may be percent-encoded in the URL, so "%40" lets a password contain "@".
  parts.UserName = PercentDecode(user);
  parts.Password = PercentDecode(password);
  SplitOff(rest, "/", HostChar, parts.Host);
  // Removes the final slash added or kept at the start; with no path left, Path is empty.
  if (!rest.empty()) rest.pop_back();
  parts.Path = rest;
  return parts;
}

std::string UrlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Only ASCII letters and digits pass; everything else, "-", "_" and blank included, becomes
    // %XX in upper-case hex, so "a b" gives "a%20b".
    if (IsAlnum(c)) {
      out += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after "%"; "%2" at the end or "%zz" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

TConnectionTarget ParseConnectionTarget(std::string_view url, std::string_view proxyText) {
  TConnectionTarget target;
  const TUrlParts parts = SplitUrl(url);
  // Target is returned without Valid being set when the URL is malformed or has no host.
  if (!parts.Valid || parts.Host.empty()) return target;
  target.Valid = true;
  target.HostName = parts.Host;
  target.UserName = parts.UserName;
  target.Password = parts.Password;
  target.UseHTTPS = EqualNoCase(parts.Scheme, "https");
  // Default ports are 443 for https and 80 for anything else, a missing scheme included.
  target.Port = parts.HasPort ? parts.Port : (target.UseHTTPS ? 443 : 80);
  std::string path = parts.Path;
  const std::size_t query = path.find('?');
  // SplitUrl keeps any query in Path; it is dropped so BasePath is only a directory, e.g.
  // "app?x=1" gives "/app/".
  if (query != std::string::npos) path.erase(query);
  target.BasePath = "/" + path;
  if (target.BasePath.back() != '/') target.BasePath += '/';
  if (target.BasePath.size() >= 2 && target.BasePath[1] == '/') target.BasePath.erase(0, 1);

  const std::string proxy = TrimText(proxyText);
  // Empty text or text starting with ":" means no proxy; otherwise the proxy port defaults to
  // 8080.
  if (!proxy.empty() && proxy.front() != ':') {
    const TUrlParts p = SplitUrl(proxy);
    if (p.Valid && !p.Host.empty()) {
      target.UseProxy = true;
      target.ProxyHost = p.Host;
      target.ProxyPort = p.HasPort ? p.Port : 8080;
      target.ProxyUserName = p.UserName;
      target.ProxyPassword = p.Password;
    }
  }
  return target;
}

std::string ProxyListOf(std::string_view proxyText) {
  const std::string proxy = TrimText(proxyText);
  if (proxy.empty() || proxy.front() == ':') return {};
  const TUrlParts p = SplitUrl(proxy);
  if (!p.Valid || p.Host.empty()) return {};
  // Gives "host:port" for the same proxy text ParseConnectionTarget accepts, e.g. "proxy:3128";
  // credentials are left out.
  return p.Host + ":" + std::to_string(p.HasPort ? p.Port : 8080);
}

// ---- Multipart bodies ------------------------------------------------------------

TRandomSource DefaultRandomSource() {
  // A linear congruential source seeded once from the clock: the boundary needs to
  // differ between uploads, not to be unpredictable.
  return [] {
    static std::atomic<std::uint32_t> state{static_cast<std::uint32_t>(
        std::chrono::steady_clock::now().time_since_epoch().count())};
    // State is one static shared by every returned source; each call advances it and uses the bits
    // above the lowest eight, reduced below 65535.
    std::uint32_t next = state.load() * 1103515245u + 12345u;
    state.store(next);
    return static_cast<unsigned>((next >> 8) % 65535u);
  };
}

std::string MakeFormBoundary(const TRandomSource& random) {
  std::string out(27, '-');
  // Twenty-seven dashes followed by three four-wide groups from HexText; the % 65535 keeps values
  // in range for any source passed in, not just the default one.
  for (int i = 0; i < 3; ++i) out += HexText(random() % 65535u, 4);
  return out;
}

std::string BuildFormBody(std::string_view boundary, const TFormFields& fields, const TFormFields& files,
                          TMailEnvironment& environment) {
  std::string out;
  AppendFieldParts(out, boundary, fields);
  for (const auto& [name, path] : files) {
    // A missing or empty path still writes its part with an empty file name and content, so the
    // field name always reaches the server.
    if (!path.empty() && environment.FileExists(path))
      AppendFilePart(out, boundary, name, FileNameOf(path), environment.ReadFile(path));
    else
      AppendFilePart(out, boundary, name, "", "");
  }
  AppendEnd(out, boundary);
  return out;
}

std::string BuildUploadBody(std::string_view boundary, const TFormFields& fields,
                            const std::vector<std::string>& displayNames, const std::vector<std::string>& paths,
                            TMailEnvironment& environment, std::size_t* existing) {
  std::string out;
  std::size_t count = 0;
  AppendFieldParts(out, boundary, fields);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Unlike BuildFormBody, missing files are left out; part names keep the original index i, so
    // attaching only files 0 and 2 gives cv_upload_file_0 and cv_upload_file_2.
    if (paths[i].empty() || !environment.FileExists(paths[i])) continue;
    // A display name is used only when one exists at the same index, else the file name of the
    // path.
    const std::string name = i < displayNames.size() ? displayNames[i] : std::string(FileNameOf(paths[i]));
    AppendFilePart(out, boundary, "cv_upload_file_" + std::to_string(i), name, environment.ReadFile(paths[i]));
    ++count;
  }
  AppendEnd(out, boundary);
  // Existing receives the number of files actually attached; a null pointer skips this.
  if (existing != nullptr) *existing = count;
  return out;
}

std::string MultipartContentType(std::string_view boundary) {
  // The boundary here must equal the one in the body, without the two leading dashes each part
  // adds.
  return "Content-Type: multipart/form-data; boundary=" + std::string(boundary);
}

namespace {
std::string BasicHeader(std::string_view header, std::string_view user, std::string_view password) {
  // Without credentials there is no header, signalled by an empty string; user "a" and password
  // "b" encode "a:b".
  if (user.empty() && password.empty()) return {};
  std::string pair(user);
  pair += ':';
  pair += password;
  return std::string(header) + ": Basic " + Base64Encode(pair);
}
}  // namespace

std::string BasicAuthorizationHeader(std::string_view user, std::string_view password) {
  return BasicHeader("Authorization", user, password);
}

std::string ProxyAuthorizationHeader(std::string_view user, std::string_view password) {
  return BasicHeader("Proxy-Authorization", user, password);
}

std::string FormQuery(const TFormFields& fields, bool encodeNames) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    // Values are always encoded and names only on request, e.g. fields a=1 and b="x y" give
    // "a=1&b=x%20y".
    out += encodeNames ? UrlEncode(name) : name;
    out += '=';
    out += UrlEncode(value);
  }
  return out;
}

// ---- Progress --------------------------------------------------------------------

int PiecePercent(std::size_t written, std::size_t total) {
  // An empty total counts as complete; the result is rounded and capped at 100, e.g. 1 of 3 gives
  // 33.
  if (total == 0) return 100;
  const double percent = static_cast<double>(written) * 100.0 / static_cast<double>(total);
  const long rounded = std::lround(percent);
  return rounded > 100 ? 100 : static_cast<int>(rounded);
}

int ConnectionBarPosition(int event, int value) {
  switch (event) {
    case 0: return 5;
    case 1: return 10;
    case 2: return 15;
    case 3: return 20;
    case 4: return 25;
    case 5:
    // Events 0 to 4 step the bar from 5 to 25; events 5 and 6 spread a 0 to 100 value over 25 to
    // 100, e.g. 50 gives 25 + lround(37.5) = 63.
    case 6: return 25 + static_cast<int>(std::lround(std::clamp(value, 0, 100) * 75 / 100.0));
    default: return -1;  // unchanged
  }
}

// ---- Responses and redirects -----------------------------------------------------

std::string HeaderValue(std::string_view rawHeaders, std::string_view name) {
  std::size_t start = 0;
  while (start < rawHeaders.size()) {
    // Lines end at "\n" with an optional "\r" removed; the first header whose name matches without
    // case wins, and a missing header gives an empty string.
    std::size_t end = rawHeaders.find('\n', start);
    if (end == std::string_view::npos) end = rawHeaders.size();
    std::string_view line = rawHeaders.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && EqualNoCase(TrimText(line.substr(0, colon)), name))
      return TrimText(line.substr(colon + 1));
    start = end + 1;
  }
  return {};
}

bool ParseStatusCode(std::string_view text, int& code) {
  const std::string trimmed = TrimText(text);
  // At most nine digits, so the value fits in int; signs, inner blanks and empty text are refused.
  if (trimmed.empty() || trimmed.size() > 9) return false;
  long value = 0;
  for (char c : trimmed) {
    if (!IsDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  code = static_cast<int>(value);
  return true;
}

bool ParseStatusLine(std::string_view rawHeaders, int& code, std::string& text) {
  // Only the first line is read, e.g. "HTTP/1.1 200 OK" gives code 200 and text "OK"; with no
  // reason phrase the text is empty.
  std::string_view line = rawHeaders.substr(0, rawHeaders.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  std::string_view rest = line.substr(first + 1);
  const std::size_t second = rest.find(' ');
  text = second == std::string_view::npos ? std::string() : TrimText(rest.substr(second + 1));
  // Three digits: the platform turns a status such as "2x0" into "2".
  const std::string_view digits = rest.substr(0, second);
  return digits.size() == 3 && ParseStatusCode(digits, code);
}

TRequestPath SplitRequestPath(std::string_view path) {
  TRequestPath out;
  std::string_view head = path;
  const std::size_t query = path.find('?');
  if (query != std::string_view::npos) {
    out.Query = std::string(path.substr(query));
    head = path.substr(0, query);
  }
  // e.g. "/a/b.php?x=1" gives Directory "/a/", Page "b.php" and Query "?x=1"; the query keeps its
  // "?" and a path without "/" is all Page.
  const std::size_t slash = head.rfind('/');
  if (slash != std::string_view::npos) {
    out.Directory = std::string(head.substr(0, slash + 1));
    out.Page = std::string(head.substr(slash + 1));
  } else {
    out.Page = std::string(head);
  }
  return out;
}

TRedirect ResolveRedirect(int status, std::string_view rawHeaders, const TConnectionTarget& target) {
  TRedirect out;
  std::string location;
  // A 200 with a Refresh header such as "0; url=page.php" redirects to page.php; without "url="
  // there is no redirect and out keeps its default kind.
  if (status == 200) {
    const std::string refresh = HeaderValue(rawHeaders, "Refresh");
    const std::size_t at = AsciiLowerCase(refresh).find("url=");
    if (at == std::string::npos) return out;
    location = TrimText(std::string_view(refresh).substr(at + 4));
    out.Kind = TRedirectKind::Repeat;
  } else if (status == 301 || status == 302 || status == 303) {
    location = HeaderValue(rawHeaders, "Location");
    // A 302 is repeated as a new request while 301 and 303 are final; any other status returns out
    // untouched.
    out.Kind = status == 302 ? TRedirectKind::Repeat : TRedirectKind::Final;
  } else {
    return out;
  }
  // An absolute URL: kept only on the same host and port, as its path and query.
  const std::size_t scheme = location.find("://");
  if (scheme != std::string::npos && location.find_first_of("/?") >= scheme) {
    const std::string schemeName = location.substr(0, scheme);
    std::string rest = location.substr(scheme + 3);
    const std::size_t pathStart = rest.find_first_of("/?");
    std::string authority = rest.substr(0, pathStart);
    std::string path = pathStart == std::string::npos ? "/" : rest.substr(pathStart);
    if (!path.empty() && path.front() == '?') path.insert(0, "/");
    const std::size_t at = authority.rfind('@');
    // Credentials in the authority are dropped before the host is compared.
    if (at != std::string::npos) authority.erase(0, at + 1);
    const bool https = EqualNoCase(schemeName, "https");
    std::uint16_t port = https ? 443 : 80;
    std::string host = authority;
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string::npos) {
      host = authority.substr(0, colon);
      int value = 0;
      if (!ParseStatusCode(authority.substr(colon + 1), value) || value <= 0 || value > 65535) value = -1;
      // An unreadable or out-of-range port becomes 0, which never equals target.Port, so such a
      // redirect is refused.
      port = static_cast<std::uint16_t>(value < 0 ? 0 : value);
    }
    if (!EqualNoCase(host, target.HostName) || port != target.Port || https != target.UseHTTPS ||
        (!EqualNoCase(schemeName, "http") && !https)) {
      out.Kind = TRedirectKind::Refused;
      out.Error = "Redirect to another server refused: " + SingleLine(location);
      return out;
    }
    location = path;
  }
  if (location.empty()) {
    out.Kind = TRedirectKind::Refused;
    out.Error = "Redirect without a target.";
    return out;
  }
  // A relative location is passed on as written.
  out.Path = location;
  return out;
}

// ---- Errors and results ----------------------------------------------------------

std::string_view InternetErrorDescription(std::uint32_t code) {
  struct Row {
    std::uint32_t Code;
    std::string_view Text;
  };
  static constexpr Row kRows[] = {
      {12002, "The request has timed out."},
      {12003, "An extended error was returned from the server."},
      {12004, "An internal error has occurred."},
      {12005, "The URL is invalid."},
      {12006, "The URL scheme could not be recognized, or is not supported."},
      {12007, "The server name could not be resolved."},
      {12013, "The request to connect and log on to an FTP server could not be completed because the supplied user name is incorrect."},
      {12014, "The request to connect and log on to an FTP server could not be completed because the supplied password is incorrect."},
      {12015, "The request to connect to and log on to an FTP server failed."},
      {12016, "The requested operation is invalid."},
      {12020, "The request cannot be made via a proxy."},
      {12028, "The requested item could not be located."},
      {12029, "The attempt to connect to the server failed."},
      {12030, "The connection with the server has been terminated."},
      {12031, "The connection with the server has been reset."},
      {12033, "The request to the proxy was invalid."},
      {12037, "SSL certificate date that was received from the server is bad. The certificate is expired."},
      {12038, "SSL certificate common name (host name field) is incorrect."},
      {12039, "The application is moving from a non-SSL to an SSL connection because of a redirect."},
      {12040, "The application is moving from an SSL to an non-SSL connection because of a redirect."},
      {12041, "The content is not entirely secure. Some of the content being viewed may have come from unsecured servers."},
      {12042, "The application is posting and attempting to change multiple lines of text on a server that is not secure."},
      {12043, "The application is posting data to a server that is not secure."},
      {12044, "The server is requesting client authentication."},
      {12045, "The function is unfamiliar with the Certificate Authority that generated the server's certificate."},
      {12052, "The data being submitted to an SSL connection is being redirected to a non-SSL connection."},
      {12055, "The SSL certificate contains errors."},
      {12111, "The FTP operation was not completed because the session was aborted."},
      {12112, "Passive mode is not available on the server."},
      {12133, "The end of the data has been reached."},
      {12150, "The requested header could not be located."},
      {12151, "The server did not return any headers."},
      {12152, "The server response could not be parsed."},
      {12153, "The supplied header is invalid."},
      {12160, "The HTTP request was not redirected."},
      {12161, "The HTTP cookie requires confirmation."},
      {12162, "The HTTP cookie was declined by the server."},
      {12163, "The Internet connection has been lost."},
      {12164, "The Web site or server indicated is unreachable."},
      {12165, "The designated proxy server cannot be reached."},
      {12166, "There was an error in the automatic proxy configuration script."},
      {12167, "The automatic proxy configuration script could not be downloaded."},
      {12168, "The redirection requires user confirmation."},
      {12169, "SSL certificate is invalid."},
      {12170, "SSL certificate was revoked."},
      {12171, "The function failed due to a security check."},
  };
  // Linear search; an unknown code gives an empty view, which WebResultText treats as no error
  // text.
  for (const Row& row : kRows)
    if (row.Code == code) return row.Text;
  return {};
}

std::string WebResultText(std::string_view protocol, int code, std::string_view errorText) {
  if (code == 0) return {};
  std::string suffix;
  // e.g. protocol "HTTP", code 12002 and its description give "HTTP error code: 12002 (The request
  // has timed out.)"; code 0 means success and gives no text.
  if (code == kWinInetMissing)
    suffix = " - Cannot find the \"wininet.dll\" library.";
  else if (!errorText.empty())
    suffix = " (" + std::string(errorText) + ")";
  char head[64];
  std::snprintf(head, sizeof head, " error code: %d", code);
  return std::string(protocol) + head + suffix;
}

bool ReportWebResult(TSendFeedback& feedback, std::string_view protocol, int code, std::string_view errorText) {
  if (code == 0) return true;
  // Only "HTTPS" and "FTP" select their own kind, any other protocol is reported as an HTTP error;
  // the result is true only for code 0.
  const TCorvaneErrorCode kind = protocol == "HTTPS" ? eeWebHTTPSError
                                 : protocol == "FTP" ? eeWebFTPError
                                                     : eeWebHTTPError;
  feedback.Warning(kind, std::string(protocol), WebResultText(protocol, code, errorText));
  return false;
}

}  // namespace cv
