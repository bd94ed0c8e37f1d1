// The one-shot web uploads of a report's files: a multipart POST to a web server
// (HTTP or HTTPS) and a store of each file on an FTP server, both over WinINet loaded
// by name. The delivery run calls one function per web send mode (SendWebHTTP,
// SendWebHTTPS, SendWebFTP); each returns the result code and the error text and
// records a failure as the channel's warning. Implemented for Win32 only
// (WebUpload_win32.cpp); the portable pieces are in WebRequest.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ExceptionLog/send/web/WebRequest.h"

namespace cv {

// Upload progress: event 0 connecting, 1 connected, 2 sending (total bytes, bytes done).
using TUploadProgress = std::function<void(int event, std::size_t total, std::size_t done)>;

struct TWebUpload {
  std::string Host;
  std::string Path;                 // the URL path of the POST, or the FTP remote folder
  std::string UserName, Password;   // Basic authentication, or the FTP login
  std::uint16_t Port = 80;
  bool UseHTTPS = false;
  TProxyRecord Proxy;               // empty or ":port": no proxy
  TFormFields Fields;               // HTTP only: sent before the files
  std::vector<std::string> DisplayNames;
  std::vector<std::string> Paths;
  TUploadProgress Progress;         // may be empty
  TMailEnvironment* Environment = nullptr;  // null: the system's files
  // Each request's connect, send and receive time-out.
  std::uint32_t TimeoutMs = 30000;
  // The library to load; another name only in tests.
  std::string LibraryName = "wininet.dll";
};

struct TWebResult {
  int Code = 0;            // 0 success, -1 no WinINet, 0x7FFFFFFF status not a number, else the error
  std::string ErrorText;
};

// 0 = success (status 200); -1 = WinINet missing; 0x7FFFFFFF = a status that is not a
// number; else the HTTP status (its text as the error text) or the system/WinINet
// error code of the failed step; 2 when none of the files exists; 8 when the body
// cannot be held in memory.
TWebResult UploadFilesHTTP(const TWebUpload& upload);
// 0 = success; -1 = WinINet missing; else the error code of the failed step, or the
// server's reply code when it refused a file after its data ("552 ..."); 2 when none
// of the files exists.
TWebResult UploadFilesFTP(const TWebUpload& upload);

// What the delivery run calls for WebSendMode 1, 2 and 3: the upload and its warning
// ("HTTP error code: %d%s", eeWebHTTPError / eeWebHTTPSError / eeWebFTPError).
TWebResult SendWebHTTP(TWebUpload upload, TSendFeedback& feedback);
TWebResult SendWebHTTPS(TWebUpload upload, TSendFeedback& feedback);
TWebResult SendWebFTP(const TWebUpload& upload, TSendFeedback& feedback);

}  // namespace cv
