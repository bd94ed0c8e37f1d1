// The reusable HTTP connection of the tracker submitters: one session to one host
// for a conversation of several requests (log in, search, post a form) with the
// tracker's cookies kept between them, redirects followed on the same host only (at
// most kMaxRedirects), and the form helpers over the last response's page.
//
// THTTPConnectionBase holds the conversation and the redirect logic (portable); the
// one exchange of a request and its response is SendRequest, which THTTPConnection
// (HttpConnection_win32.cpp) implements over WinINet.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ExceptionLog/send/web/WebRequest.h"

namespace cv {

// What connecting or disconnecting raises.
class EWebConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct THTTPResponse {
  std::int32_t StatusCode = 0;
  std::string StatusText;
  std::string RawHeaders;
  std::string Body;
  std::string PageName;  // the last request's document, without directory and query
  std::int32_t ErrorCode = 0;
  std::string ErrorText;

  void Assign(const THTTPResponse& other) { *this = other; }
  void Clear() { *this = THTTPResponse(); }
};

enum THTTPMethod : int { hmGet = 0, hmPostForm = 1, hmPostMultipart = 2 };

// One request as it goes out, and what came back.
struct TOutgoingRequest {
  bool Post = false;
  std::string Object;    // directory + page + query
  std::string Headers;   // CR LF terminated lines
  std::string Body;
  bool ReportProgress = false;
};
struct TIncomingResponse {
  bool StatusIsNumber = true;
  int StatusCode = 0;
  std::string StatusText;
  std::string RawHeaders;
  std::string Body;
  std::int32_t ErrorCode = 0;  // set when the exchange failed
  std::string ErrorText;
};

class THTTPConnectionBase {
 public:
  // Parses the URL and the proxy text; Connect is the derived class's.
  THTTPConnectionBase(std::string_view url, std::string_view proxyText, TMailEnvironment* environment = nullptr);
  virtual ~THTTPConnectionBase() = default;
  THTTPConnectionBase(const THTTPConnectionBase&) = delete;
  THTTPConnectionBase& operator=(const THTTPConnectionBase&) = delete;

  virtual void Connect() = 0;
  virtual void Disconnect() = 0;
  // Progress events 0 to 9 (connecting ... disconnected), with a percentage for 5 and 6.
  virtual void Notify(int event, int value) = 0;

  void SetRequest(std::string_view page, THTTPMethod method);
  void AddField(std::string_view name, std::string_view value);
  // A raw field line "name=value".
  void AddFieldLine(std::string_view line);
  void AddFile(std::string_view name, std::string_view path);

  // Performs the request, following redirects; true when a final response was read.
  // The result goes into the caller's response and into Response(); in the body every
  // control character but CR, LF and tab is a blank.
  bool Execute(THTTPResponse& response, bool reportProgress);

  // Form helpers over the last response's page; each adds at most one field.
  void CopyInputField(std::string_view name);
  void CopyTextAreaField(std::string_view name);
  void CopySelectedField(std::string_view name);
  void SelectOptionByText(std::string_view name, std::string_view label);
  bool BumpOccurrenceCount(std::string_view name);
  bool ResponseMatches(std::string_view page, std::string_view required, std::string_view forbidden) const;
  void AddTitleField(std::string_view name, std::string_view version, std::string_view exceptionClass,
                     std::string_view bugId);
  void AddSearchField(std::string_view name, std::string_view exceptionClass, std::string_view bugId);

  const THTTPResponse& Response() const { return response_; }
  const TConnectionTarget& Target() const { return target_; }
  const TFormFields& Fields() const { return fields_; }
  const std::string& RequestPath() const { return requestPath_; }

 protected:
  // One request and its response; false when a call failed (ErrorCode/ErrorText set).
  virtual bool SendRequest(const TOutgoingRequest& request, TIncomingResponse& response) = 0;
  virtual bool Connected() const = 0;

  TConnectionTarget target_;

 private:
  TMailEnvironment* environment_;
  THTTPResponse response_;
  std::string requestPath_;
  THTTPMethod method_ = hmGet;
  TFormFields fields_;
  TFormFields files_;
};

// The status text of a connection's progress event (0 connecting ... 9 disconnected);
// none for any other event.
std::optional<TCustomText> ConnectionEventText(int event);

}  // namespace cv

namespace cv {

// The connection over WinINet (Win32 only). Its progress goes to the feedback's
// status line and bar. Loads WinINet in its constructor and connects when it can;
// without WinINet it stays unconnected and every Execute fails. The destructor
// disconnects and never raises.
class THTTPConnection final : public THTTPConnectionBase {
 public:
  THTTPConnection(std::string_view url, std::string_view proxyText, TSendFeedback* feedback = nullptr,
                  TMailEnvironment* environment = nullptr, std::uint32_t timeoutMs = 30000,
                  const char* libraryName = "wininet.dll");
  ~THTTPConnection() override;

  // Raises EWebConnectionError "Cannot create an HTTP connection with the host: %s".
  void Connect() override;
  // Raises EWebConnectionError "Cannot close the HTTP connection with the host: %s".
  void Disconnect() override;
  void Notify(int event, int value) override;

  // Responses longer than this fail.
  static constexpr std::size_t kMaxBody = 8u * 1024 * 1024;

 protected:
  bool SendRequest(const TOutgoingRequest& request, TIncomingResponse& response) override;
  bool Connected() const override { return connection_ != nullptr; }

 private:
  const void* api_ = nullptr;  // the WinINet table while loaded
  void* session_ = nullptr;
  void* connection_ = nullptr;
  TSendFeedback* feedback_;
  std::uint32_t timeoutMs_;
};

}  // namespace cv
