// The form helpers over any page: no crash or hang, decoding never grows a text, and
// a bumped title keeps its length within one digit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ExceptionLog/send/web/WebMarkup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  if (cv::DecodeHtmlEntities(body).size() > body.size()) std::abort();
  (void)cv::FindInputValue(body, "summary");
  (void)cv::FindTextAreaContent(body, "description");
  (void)cv::FindSelectedValue(body, "status");
  (void)cv::FindOptionByLabel(body, "project_id", "Kalo");
  (void)cv::TextAfterMarker(body, "bug_id=", 1);
  const auto bumped = cv::BumpedTitle(body);
  if (bumped && bumped->size() > body.size() + 1) std::abort();
  (void)cv::ResponseMatches(body, body, "a.php", "x", "y");
  return 0;
}
