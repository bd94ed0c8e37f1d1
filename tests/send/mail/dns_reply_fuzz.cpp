// The MX reply parser and the name reader over any bytes: no read out of bounds, no
// endless pointer chase, names within their bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ExceptionLog/send/mail/MxLookup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  const std::string host = cv::ParseMxReply(reply);
  if (host.size() > 255) std::abort();
  for (std::size_t at = 0; at < size && at < 64; ++at) {
    std::size_t pos = at;
    std::string name;
    if (cv::ReadDnsName(reply, pos, name) && (pos > size || name.size() > 255)) std::abort();
  }
  return 0;
}
