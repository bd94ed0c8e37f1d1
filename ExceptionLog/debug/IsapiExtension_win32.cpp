#include "ExceptionLog/debug/IsapiExtension.h"

namespace cv {

// Until the detour is in, a DLL that exports "HttpExtensionProc" has no request to
// answer on.
void StartIsapiExtension(void* /*module*/) {}

bool SendIsapiErrorPage(std::uint32_t /*threadId*/, const std::string& /*header*/, const std::string& /*page*/,
                        std::string& warning) {
  warning = "ServerECB = nil";
  return false;
}

std::string IsapiLastPage(std::uint32_t /*threadId*/) { return std::string(); }

}  // namespace cv
