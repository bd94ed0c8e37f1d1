// The system's DNS servers, from the IP helper library loaded at run time.
#include <winsock2.h>
#include <iphlpapi.h>
#include <windows.h>

#include <vector>

#include "ExceptionLog/send/mail/MxLookup.h"

#include "runtime/SystemLibraries.h"

namespace cv {

namespace {

// Strips bytes of code 32 or below from both ends; an all-blank text becomes empty, and the caller
// then skips it.
std::string TrimmedText(const char* text) {
  std::string s(text);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) <= ' ') ++i;
  return s.substr(i);
}

}  // namespace

std::vector<TDnsServer> DefaultDnsServers() {
  std::vector<TDnsServer> servers;
  // The function comes from a library loaded at run time and may be null. In that case only the
  // fallback server is returned.
  const auto get = IpHelper().GetNetworkParams;
  ULONG size = 0;
  // The first call, with no buffer, only reports the needed size through ERROR_BUFFER_OVERFLOW.
  if (get != nullptr && get(nullptr, &size) == ERROR_BUFFER_OVERFLOW && size > 0) {
    std::vector<unsigned char> buffer(size);
    auto* info = reinterpret_cast<PFIXED_INFO>(buffer.data());
    if (get(info, &size) == ERROR_SUCCESS) {
      for (const IP_ADDR_STRING* entry = &info->DnsServerList; entry != nullptr; entry = entry->Next) {
        const std::string text = TrimmedText(entry->IpAddress.String);
        if (!text.empty() && text != "0.0.0.0") servers.push_back({text, 53});
      }
    }
  }
  // The fallback always comes last, even when the system's list already holds it.
  servers.push_back({std::string(kFallbackDnsServer), 53});
  return servers;
}

}  // namespace cv
