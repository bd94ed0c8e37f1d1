// The tracker conversation's HTTP connection under Wine against the Python peer of
// run_web_peers.sh: form and query encoding as the server read them, redirects as
// trackers send them (absolute Location on the same server with a cookie set on the
// 302, Refresh with "url=", a final 303), a redirect to another server refused, a
// redirect loop ended, a trickling and an endless answer bounded, credentials from
// the URL as Basic authentication, and the progress texts of a conversation.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "ExceptionLog/send/web/HttpConnection.h"
#include "tests/send/mail/mail_fixture.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}
// The peer's URL with the port at the end, as the delivery run builds it.
std::string PeerUrl(const std::string& credentials = "") {
  return "http://" + credentials + "127.0.0.1/:" + Env("CV_HTTP_PORT");
}
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class WebConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("CV_HTTP_PORT").empty()) GTEST_SKIP() << "run through tests/send/web/run_web_peers.sh";
  }
};

TEST_F(WebConnection, FormsQueriesAndCredentials) {
  cv::THTTPConnection c(PeerUrl("tester:" + cv::UrlEncode("p@ss!") + "@"), "");
  cv::THTTPResponse r;
  c.SetRequest("echo/form", cv::hmPostForm);
  c.AddField("name", "a b&c");
  c.AddFieldLine("raw=x=y");
  ASSERT_TRUE(c.Execute(r, false)) << r.ErrorText;
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_EQ(r.PageName, "form");
  EXPECT_TRUE(Contains(r.Body, "POST /echo/form")) << r.Body;
  EXPECT_TRUE(Contains(r.Body, "Body: name=a%20b%26c&raw=x%3Dy")) << r.Body;
  EXPECT_TRUE(Contains(r.Body, "Authorization: Basic dGVzdGVyOnBAc3Mh")) << r.Body;
  // the form helpers read the page the connection keeps
  c.SetRequest("echo/next", cv::hmGet);
  c.CopyInputField("m_id");
  c.AddField("q", "x y");
  ASSERT_TRUE(c.Execute(r, false)) << r.ErrorText;
  EXPECT_TRUE(Contains(r.Body, "GET /echo/next?m%5Fid=41&q=x%20y")) << r.Body;
  EXPECT_EQ(c.Response().Body, r.Body);
}

TEST_F(WebConnection, MultipartWithAFile) {
  const fs::path file = fs::temp_directory_path() / "cv_web_conn_attach.zip";
  cvtest::WriteBytes(file, "PK-bytes");
  cv::THTTPConnection c(PeerUrl(), "");
  cv::THTTPResponse r;
  c.SetRequest("echo/post", cv::hmPostMultipart);
  c.AddField("summary", "x = 5 &amp;lt;");
  c.AddFile("file", file.string());
  ASSERT_TRUE(c.Execute(r, false)) << r.ErrorText;
  EXPECT_TRUE(Contains(r.Body, "name=\"summary\";\r\n\r\nx = 5 &amp;lt;")) << r.Body;
  EXPECT_TRUE(Contains(r.Body, "filename=\"cv_web_conn_attach.zip\";")) << r.Body;
  EXPECT_TRUE(Contains(r.Body, "PK-bytes")) << r.Body;
  fs::remove(file);
}

struct TRedirectCase {
  const char* Page;
  cv::THTTPMethod Method;
  bool Result;
  int Status;
  const char* PageName;
  const char* InBody;   // on success
  int ErrorCode;        // on failure
};

TEST_F(WebConnection, RedirectsTable) {
  const TRedirectCase cases[] = {
      // absolute Location on the same server: a GET without the fields, the cookie kept
      {"redirect/absolute", cv::hmPostForm, true, 200, "landing", "GET /echo/landing?from=abs", 0},
      {"redirect/refresh", cv::hmGet, true, 200, "refreshed", "GET /echo/refreshed", 0},
      {"redirect/see-other", cv::hmPostForm, true, 303, "other", "", 0},
      {"redirect/elsewhere", cv::hmGet, false, 0, "", "", 12156},
      {"loop", cv::hmGet, false, 0, "", "", 12156},
      {"status/500", cv::hmPostForm, true, 500, "500", "refused", 0},
      {"notanumber", cv::hmPostForm, false, 0, "", "", 0x7FFFFFFF},
  };
  cv::THTTPConnection c(PeerUrl(), "");
  for (const TRedirectCase& k : cases) {
    SCOPED_TRACE(k.Page);
    cv::THTTPResponse r;
    c.SetRequest(k.Page, k.Method);
    c.AddField("field", "value");
    const bool ok = c.Execute(r, false);
    EXPECT_EQ(ok, k.Result) << r.ErrorText;
    if (ok) {
      EXPECT_EQ(r.StatusCode, k.Status);
      EXPECT_EQ(r.PageName, k.PageName);
      EXPECT_TRUE(Contains(r.Body, k.InBody)) << r.Body;
      EXPECT_FALSE(Contains(r.Body, "field=value")) << r.Body;
    } else {
      EXPECT_EQ(r.ErrorCode, k.ErrorCode) << r.ErrorText;
      EXPECT_FALSE(r.ErrorText.empty());
    }
  }
  // the cookie set on the 302 came back with the next request
  cv::THTTPResponse r;
  c.SetRequest("echo/cookie", cv::hmGet);
  ASSERT_TRUE(c.Execute(r, false));
  // (other tests' cookies for 127.0.0.1 may come along)
  EXPECT_TRUE(Contains(r.Body, "cv=1")) << r.Body;
}

TEST_F(WebConnection, AnswersAreBounded) {
  cv::THTTPConnection c(PeerUrl(), "", nullptr, nullptr, 2000);
  cv::THTTPResponse r;
  const auto start = Clock::now();
  c.SetRequest("trickle", cv::hmGet);
  EXPECT_FALSE(c.Execute(r, false));
  EXPECT_EQ(r.ErrorCode, 12002) << r.ErrorText;
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count(), 10);

  cv::THTTPConnection patient(PeerUrl(), "", nullptr, nullptr, 60000);
  patient.SetRequest("big", cv::hmGet);
  EXPECT_FALSE(patient.Execute(r, false));
  EXPECT_TRUE(Contains(r.ErrorText, "longer than 8 MiB")) << r.ErrorText;
}

TEST_F(WebConnection, ProgressOfAConversation) {
  cvtest::TFeedbackRecorder feedback;
  {
    cv::THTTPConnection c(PeerUrl(), "", &feedback);
    cv::THTTPResponse r;
    c.SetRequest("echo/report", cv::hmPostMultipart);
    c.AddField("description", std::string(200000, 'd'));
    ASSERT_TRUE(c.Execute(r, true)) << r.ErrorText;
  }
  // connecting, connected, sending per piece, sent, disconnecting, disconnected
  const std::vector<cv::TCustomText>& s = feedback.Statuses;
  ASSERT_GE(s.size(), 6u);
  EXPECT_EQ(s[0], cv::TCustomText::ConnectingStatus);
  EXPECT_EQ(s[1], cv::TCustomText::ConnectedStatus);
  EXPECT_EQ(s[2], cv::TCustomText::SendingStatus);
  EXPECT_EQ(s[s.size() - 3], cv::TCustomText::SentStatus);
  EXPECT_EQ(s[s.size() - 2], cv::TCustomText::DisconnectingStatus);
  EXPECT_EQ(s[s.size() - 1], cv::TCustomText::DisconnectedStatus);
}

TEST_F(WebConnection, WithoutWinInet) {
  cvtest::TFeedbackRecorder feedback;
  {
    cv::THTTPConnection c(PeerUrl(), "", &feedback, nullptr, 30000, "no_such_wininet.dll");
    cv::THTTPResponse r;
    c.SetRequest("echo/x", cv::hmGet);
    EXPECT_FALSE(c.Execute(r, false));
    EXPECT_EQ(r.ErrorCode, 6);
  }
  // nothing was connected, so nothing was closed
  EXPECT_TRUE(std::find(feedback.Statuses.begin(), feedback.Statuses.end(), cv::TCustomText::DisconnectedStatus) == feedback.Statuses.end());
}

}  // namespace
