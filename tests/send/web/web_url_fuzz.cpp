// URL and proxy splitting, header and status-line reading and redirect resolution over any text: no
// crash, a port only when valid, and a followed redirect always stays host-relative.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ExceptionLog/send/web/WebRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const cv::TUrlParts parts = cv::SplitUrl(text);
  if (!parts.Valid && (parts.HasPort || !parts.Host.empty())) std::abort();
  const cv::TConnectionTarget target = cv::ParseConnectionTarget(text, text);
  if (target.Valid && (target.BasePath.empty() || target.BasePath.front() != '/' || target.BasePath.back() != '/'))
    std::abort();
  (void)cv::ProxyListOf(text);
  if (cv::PercentDecode(text).size() > text.size()) std::abort();
  int code = 0;
  (void)cv::ParseStatusCode(text, code);
  std::string statusText;
  if (cv::ParseStatusLine(text, code, statusText) && (code < 0 || code > 999)) std::abort();
  (void)cv::HeaderValue(text, "Location");
  (void)cv::SplitRequestPath(text);
  cv::TConnectionTarget local = cv::ParseConnectionTarget("http://127.0.0.1/t/:8123", "");
  for (int status : {200, 301, 302, 303}) {
    const cv::TRedirect r = cv::ResolveRedirect(status, text, local);
    if (r.Kind != cv::TRedirectKind::None && r.Kind != cv::TRedirectKind::Refused &&
        r.Path.find("://") != std::string::npos && r.Path.front() != '/')
      std::abort();
  }
  return 0;
}
