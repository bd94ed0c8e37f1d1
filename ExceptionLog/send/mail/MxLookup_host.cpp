// The host build asks only the fallback server unless a caller names its own.
#include "ExceptionLog/send/mail/MxLookup.h"

namespace cv {

std::vector<TDnsServer> DefaultDnsServers() { return {{std::string(kFallbackDnsServer), 53}}; }

}  // namespace cv
