/*
 * Builds one HTTP request from a page, a method and queued form fields and files, sends it through
 * SendRequest, follows redirects and keeps the last response in response_. The calls go in order:
 * SetRequest, which clears the queue, then the field calls, then Execute. The Copy, Select and
 * Bump helpers read form values out of the previous response's HTML into the next request's
 * fields, and ResponseMatches checks that response. ConnectionEventText gives the status text of
 * an event number.
 */
#include "ExceptionLog/send/web/HttpConnection.h"

#include <new>

#include "ExceptionLog/send/web/WebMarkup.h"

namespace cv {

THTTPConnectionBase::THTTPConnectionBase(std::string_view url, std::string_view proxyText,
                                         TMailEnvironment* environment)
    : target_(ParseConnectionTarget(url, proxyText)), environment_(environment) {}

// The page is appended to the target's base path as it stands. Fields and files queued before this
// call are dropped.
void THTTPConnectionBase::SetRequest(std::string_view page, THTTPMethod method) {
  requestPath_ = target_.BasePath + std::string(page);
  method_ = method;
  fields_.clear();
  files_.clear();
}

void THTTPConnectionBase::AddField(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

// Splits at the first '=': "a=b=c" gives name "a" and value "b=c". A line without '=' gives an
// empty value.
void THTTPConnectionBase::AddFieldLine(std::string_view line) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) AddField(line, "");
  else AddField(line.substr(0, eq), line.substr(eq + 1));
}

void THTTPConnectionBase::AddFile(std::string_view name, std::string_view path) {
  files_.emplace_back(std::string(name), std::string(path));
}

// Works on copies of the path, method, fields and files, so redirects change only the copies and
// the queued request can be executed again. fail stores the error in both response and response_.
bool THTTPConnectionBase::Execute(THTTPResponse& response, bool reportProgress) {
  response.Clear();
  std::string path = requestPath_;
  THTTPMethod method = method_;
  TFormFields fields = fields_;
  TFormFields files = files_;
  auto fail = [&](std::int32_t code, std::string text) {
    response.ErrorCode = code;
    response.ErrorText = std::move(text);
    response_.Assign(response);
    return false;
  };
  if (!Connected()) return fail(kInvalidHandle, "Not connected with the host.");
  for (int redirects = 0;; ++redirects) {
    const TRequestPath parts = SplitRequestPath(path);
    response.PageName = parts.Page;
    TOutgoingRequest request;
    request.ReportProgress = reportProgress;
    std::string query = parts.Query;
    try {
      // GET puts the fields into the query, starting with '?' when the page had none: fields p=1
      // and q=2 on a bare page give "?p=1&q=2". POST forms go url-encoded in the body. Any other
      // method builds a multipart body with a new boundary on each pass.
      if (method == hmGet) {
        for (const auto& [name, value] : fields) {
          query += query.empty() ? '?' : '&';
          query += UrlEncode(name) + "=" + UrlEncode(value);
        }
      } else if (method == hmPostForm) {
        request.Post = true;
        request.Headers = "Content-Type: application/x-www-form-urlencoded\r\n";
        request.Body = FormQuery(fields, false);
      } else {
        request.Post = true;
        const std::string boundary = MakeFormBoundary(DefaultRandomSource());
        request.Headers = MultipartContentType(boundary) + "\r\n";
        request.Body = BuildFormBody(boundary, fields, files, EnvironmentOrSystem(environment_));
      }
    } catch (const std::bad_alloc&) {
      return fail(kNotEnoughMemory, "Not enough memory to hold the request.");
    } catch (const std::exception& e) {
      return fail(kReadFault, SingleLine(e.what()));
    }
    const std::string authorization = BasicAuthorizationHeader(target_.UserName, target_.Password);
    if (!authorization.empty()) request.Headers += authorization + "\r\n";
    // The proxy authorization header goes out only with a proxy and plain HTTP.
    if (target_.UseProxy && !target_.UseHTTPS) {
      const std::string proxyAuthorization = ProxyAuthorizationHeader(target_.ProxyUserName, target_.ProxyPassword);
      if (!proxyAuthorization.empty()) request.Headers += proxyAuthorization + "\r\n";
    }
    request.Object = parts.Directory + parts.Page + query;
    // The object always starts with '/', even when the directory, page and query are all empty.
    if (request.Object.empty() || request.Object.front() != '/') request.Object.insert(0, "/");

    TIncomingResponse incoming;
    if (!SendRequest(request, incoming)) return fail(incoming.ErrorCode, incoming.ErrorText);
    if (!incoming.StatusIsNumber) return fail(kStatusNotNumber, "The server's status is not a number.");
    response.StatusCode = incoming.StatusCode;
    response.StatusText = incoming.StatusText;
    response.RawHeaders = incoming.RawHeaders;
    response.Body = std::move(incoming.Body);

    // Refused fails, and None ends the loop with this response. Otherwise the next path keeps the
    // current directory when the redirect names none, and it becomes a GET without fields or
    // files. Final ends the loop with the new page name but this response's body, without
    // requesting that page. Any other kind is followed with the status set to 302, and the call
    // fails once kMaxRedirects redirects have come.
    const TRedirect redirect = ResolveRedirect(response.StatusCode, response.RawHeaders, target_);
    if (redirect.Kind == TRedirectKind::Refused) return fail(kRedirectFailed, redirect.Error);
    if (redirect.Kind == TRedirectKind::None) break;
    const TRequestPath next = SplitRequestPath(redirect.Path);
    response.PageName = next.Page;
    path = (next.Directory.empty() ? parts.Directory : next.Directory) + next.Page + next.Query;
    method = hmGet;
    fields.clear();
    files.clear();
    if (redirect.Kind == TRedirectKind::Final) break;
    response.StatusCode = 302;
    if (redirects + 1 >= kMaxRedirects) return fail(kRedirectFailed, "Too many redirects.");
  }
  if (reportProgress) Notify(7, 0);
  // Control characters become blanks, but not the line breaks and tabs: a text area's
  // content goes back to the tracker as it came (a description re-posted on each update).
  for (char& c : response.Body)
    if (static_cast<unsigned char>(c) < 32 && c != '\r' && c != '\n' && c != '\t') c = ' ';
  // Kept for the field helpers and ResponseMatches, which read only this stored response.
  response_.Assign(response);
  return true;
}

// An input that is missing or empty adds no field, whereas a text area or selection that is found
// adds its value even when it is empty.
void THTTPConnectionBase::CopyInputField(std::string_view name) {
  const auto value = FindInputValue(response_.Body, name);
  if (value && !value->empty()) AddField(name, *value);
}

void THTTPConnectionBase::CopyTextAreaField(std::string_view name) {
  if (const auto value = FindTextAreaContent(response_.Body, name)) AddField(name, *value);
}

void THTTPConnectionBase::CopySelectedField(std::string_view name) {
  if (const auto value = FindSelectedValue(response_.Body, name)) AddField(name, *value);
}

void THTTPConnectionBase::SelectOptionByText(std::string_view name, std::string_view label) {
  if (const auto value = FindOptionByLabel(response_.Body, name, label)) AddField(name, *value);
}

// A missing input counts as an empty title. When BumpedTitle gives nothing, no field is added and
// the result is false.
bool THTTPConnectionBase::BumpOccurrenceCount(std::string_view name) {
  const std::string title = FindInputValue(response_.Body, name).value_or(std::string());
  const auto bumped = BumpedTitle(title);
  if (!bumped) return false;
  AddField(name, *bumped);
  return true;
}

bool THTTPConnectionBase::ResponseMatches(std::string_view page, std::string_view required,
                                          std::string_view forbidden) const {
  return cv::ResponseMatches(response_.PageName, response_.Body, page, required, forbidden);
}

void THTTPConnectionBase::AddTitleField(std::string_view name, std::string_view version,
                                        std::string_view exceptionClass, std::string_view bugId) {
  AddField(name, IssueTitle(version, exceptionClass, bugId));
}

void THTTPConnectionBase::AddSearchField(std::string_view name, std::string_view exceptionClass,
                                         std::string_view bugId) {
  AddField(name, IssueSearchText(exceptionClass, bugId));
}

// Event numbers 0 to 9 index the table in order, so 0 gives ConnectingStatus and 9 gives
// DisconnectedStatus; any other number gives no text.
std::optional<TCustomText> ConnectionEventText(int event) {
  using T = TCustomText;
  static constexpr TCustomText kTexts[] = {T::ConnectingStatus,   T::ConnectedStatus, T::LoginStatus,
                                           T::SelectProjectStatus, T::SearchingStatus, T::ModifyingStatus,
                                           T::SendingStatus,       T::SentStatus,      T::DisconnectingStatus,
                                           T::DisconnectedStatus};
  if (event < 0 || event >= 10) return std::nullopt;
  return kTexts[event];
}

}  // namespace cv
