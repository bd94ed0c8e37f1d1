// A program behind a web server: which kind of web application it is (decided once
// at start-up), the last HTML page it wrote, and the error page sent back through the
// kind's channel in place of a dialog nobody would see. Win32.
//
// CGI: a console program started with "REQUEST_METHOD" set; its answer is its
// standard output, which an import patch of WriteFile (in the program and in the C
// runtime DLL, which printf and std::cout reach) keeps as the last page, the first MiB.
// Win-CGI: a windowed program given a request file, an unused parameter and an
// output file. ISAPI: the library sits in a DLL that exports "HttpExtensionProc";
// IsapiExtension.h keeps each request's control block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cv {

enum class TWebKind : std::uint8_t { None, Isapi, Cgi, WinCgi };

// Decides the kind for the module that holds the library (a DLL for ISAPI) and, for
// CGI, starts keeping the standard output. Called once at start-up.
void StartWebApplication(void* libraryModule);

TWebKind WebKind();
bool IsIsapi();
bool IsCgi();
bool IsWinCgi();
bool IsWebApplication();
// Whether the program is a console program (its standard output is the place of a
// report in a console program that is no web application).
bool IsConsoleProgram();

// Writes text to the standard output handle itself, past the C runtime's text mode
// (which would write "\r\n" as "\r\r\n"); false when it could not all be written.
bool WriteToStandardOutput(const std::string& text);

// Win-CGI recognition from the command-line parameters (the first is the request
// file, the third the output file): recognised only when the request file is a plain
// name, exists, can be read while others share it, holds at most 102,400 bytes and
// names a "Request Method" in its "[CGI]" section, and the output file (the third
// parameter, else "Output File" of "[System]") exists.
struct TWinCgiRequest {
  bool Recognised = false;
  std::string OutputFileName;
};
TWinCgiRequest RecogniseWinCgi(const std::vector<std::string>& parameters);
// The response file of the running Win-CGI program; empty otherwise.
const std::string& OutputFileName();

// Whether the visitor's page carries the whole report instead of the message the
// desktop's message box shows. Off: the report names users, computers, paths and
// memory, and anyone who can make the program fault would read them.
void SetWebPageFullReport(bool on);
bool WebPageFullReport();

// The id comment of the last error page built; a new one for each page.
std::string NewErrorPageId();
std::string LastPageId();

// The last HTML page the program wrote: in CGI its standard output so far (at most
// the first MiB), in ISAPI what the request of thread threadId wrote to its client.
// Empty when nothing was written. The error page is never recorded as one.
std::string LastHtmlPage(std::uint32_t threadId);

// Sends page with its header block through the kind's channel; the request of thread
// threadId in ISAPI. When the program's answer has already begun (its header went
// out), only the page is written. False with a warning's component and text when it
// could not be written or no channel is known.
struct TWebSendResult {
  bool Sent = false;
  std::string Component;  // names the channel in the warning
  std::string Warning;    // empty when sent
};
TWebSendResult SendErrorPage(const std::string& page, std::uint32_t threadId);

}  // namespace cv
