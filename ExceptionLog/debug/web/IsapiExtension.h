// An ISAPI extension DLL that carries the library: its own "HttpExtensionProc" is
// diverted so that each request's control block is known to the thread that runs it,
// what the request writes to its client is kept as its last page, and no exception
// leaves the procedure into the server: the exception manager reports it with the
// error page and the request ends as the page's sending went. Win32.
#pragma once

#include <cstdint>
#include <string>

namespace cv {

// Diverts the module's "HttpExtensionProc"; nothing when it exports none.
void StartIsapiExtension(void* module);

// The error page on the connection of the request thread threadId runs: status 200,
// the header block with "200 Error" through the server's support function, then the
// page written synchronously. When the request already sent its header, only the
// page. False, with warning set, without such a request or when the server refuses.
bool SendIsapiErrorPage(std::uint32_t threadId, const std::string& header, const std::string& page,
                        std::string& warning);

// What the request of thread threadId wrote to its client so far (the first MiB).
std::string IsapiLastPage(std::uint32_t threadId);

}  // namespace cv
