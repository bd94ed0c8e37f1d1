// The uploads under Wine against real peers on 127.0.0.1, started by
// run_web_peers.sh: a Python HTTP server that saves what it received (and answers
// 401, 500, a status that is not a number, or nothing), HTTPS servers with a
// certificate from a test CA made for the run (trusted only while these tests run),
// for another name, and from a CA nobody trusts, and pyftpdlib (which refuses a file
// named "full" with "552" after its data).
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "ExceptionLog/send/web/HttpConnection.h"
#include "ExceptionLog/send/web/WebUpload.h"
#include "tests/send/mail/mail_fixture.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}
std::uint16_t PortOf(const char* name) { return static_cast<std::uint16_t>(std::atoi(Env(name).c_str())); }

std::string Boundary(const std::string& headers) {
  const std::string key = "boundary=";
  const std::size_t at = headers.find(key);
  if (at == std::string::npos) return {};
  return headers.substr(at + key.size(), headers.find('\n', at) - at - key.size());
}

class WebPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("CV_HTTP_PORT").empty()) GTEST_SKIP() << "run through tests/send/web/run_web_peers.sh";
    folder_ = fs::temp_directory_path() / "cv_web_upload";
    fs::create_directories(folder_);
    cvtest::WriteBytes(folder_ / "BugReport.zip", cvtest::AttachmentBytes(70000));
    cvtest::WriteBytes(folder_ / "Screenshot.png", cvtest::AttachmentBytes(1000));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  // A report's files, the first of them missing.
  cv::TWebUpload Upload(std::uint16_t port, const std::string& path) {
    cv::TWebUpload u;
    u.Host = "127.0.0.1";
    u.Port = port;
    u.Path = path;
    u.Fields = {{"application", "Kalo"}, {"note", "x = 5 & <b>"}};
    u.DisplayNames = {"Missing.txt", "BugReport.zip", "Screenshot.png"};
    u.Paths = {(folder_ / "missing.txt").string(), (folder_ / "BugReport.zip").string(),
               (folder_ / "Screenshot.png").string()};
    u.Progress = [this](int event, std::size_t total, std::size_t done) {
      events_.push_back(event);
      lastTotal_ = total;
      lastDone_ = done;
    };
    return u;
  }
  // The body the server saved equals the one the upload was built from.
  void ExpectReceived(const cv::TWebUpload& u, const std::string& name) {
    const fs::path spool = Env("CV_WEB_SPOOL");
    const std::string headers = cvtest::ReadText(spool / (name + ".headers"));
    const std::string boundary = Boundary(headers);
    ASSERT_EQ(boundary.size(), 39u) << headers;
    const std::string expected = cv::BuildUploadBody(boundary, u.Fields, u.DisplayNames, u.Paths,
                                                     cv::SystemMailEnvironment());
    const std::string received = cvtest::ReadText(spool / (name + ".body"));
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << name;
    EXPECT_EQ(lastDone_, expected.size());
    EXPECT_EQ(lastTotal_, expected.size());
  }
  fs::path folder_;
  std::vector<int> events_;
  std::size_t lastTotal_ = 0, lastDone_ = 0;
};

TEST_F(WebPeers, HttpUploadsArriveWhole) {
  const cv::TWebUpload u = Upload(PortOf("CV_HTTP_PORT"), "/upload/plain");
  const cv::TWebResult r = cv::UploadFilesHTTP(u);
  EXPECT_EQ(r.Code, 0) << r.ErrorText;
  ExpectReceived(u, "plain");
  // connecting, connected, then one report per 64 KiB piece (the body is about 71 KB)
  EXPECT_EQ(events_, (std::vector<int>{0, 1, 2, 2}));
}

TEST_F(WebPeers, LargeUploadInPieces) {
  cvtest::WriteBytes(folder_ / "BugReport.zip", cvtest::AttachmentBytes(1024 * 1024));
  const cv::TWebUpload u = Upload(PortOf("CV_HTTP_PORT"), "/upload/large");
  const cv::TWebResult r = cv::UploadFilesHTTP(u);
  EXPECT_EQ(r.Code, 0) << r.ErrorText;
  ExpectReceived(u, "large");
  EXPECT_EQ(std::count(events_.begin(), events_.end(), 2), 17);
}

struct TFailureCase {
  const char* Name;
  const char* Path;
  const char* User;
  const char* Password;
  int Code;
  const char* Warning;  // the recorded warning's text, "" for success
};

TEST_F(WebPeers, HttpResultsTable) {
  const TFailureCase cases[] = {
      {"basic auth", "/auth/basic", "tester", "p@ss!", 0, ""},
      {"wrong password", "/auth/wrong", "tester", "nope", 401, "6 [HTTP] HTTP error code: 401 (Unauthorized)"},
      {"server error", "/status/500", "", "", 500, "6 [HTTP] HTTP error code: 500 (Status 500)"},
      {"not a number", "/notanumber", "", "", 0x7FFFFFFF,
       "6 [HTTP] HTTP error code: 2147483647 (The server's status is not a number.)"},
  };
  for (const TFailureCase& c : cases) {
    SCOPED_TRACE(c.Name);
    cv::TWebUpload u = Upload(PortOf("CV_HTTP_PORT"), c.Path);
    u.UserName = c.User;
    u.Password = c.Password;
    cvtest::TFeedbackRecorder feedback;
    const cv::TWebResult r = cv::SendWebHTTP(u, feedback);
    EXPECT_EQ(r.Code, c.Code) << r.ErrorText;
    if (*c.Warning == '\0') {
      EXPECT_TRUE(feedback.Warnings.empty());
    } else {
      ASSERT_EQ(feedback.Warnings.size(), 1u);
      EXPECT_EQ(feedback.Warnings[0], c.Warning);
      // no password in what is reported
      EXPECT_EQ(feedback.Warnings[0].find("nope"), std::string::npos);
    }
  }
  ExpectReceived(Upload(PortOf("CV_HTTP_PORT"), "/auth/basic"), "basic");
}

TEST_F(WebPeers, SilentServerEndsWithinItsTimeOut) {
  cv::TWebUpload u = Upload(PortOf("CV_HTTP_PORT"), "/silent");
  u.TimeoutMs = 2000;
  const auto start = Clock::now();
  const cv::TWebResult r = cv::UploadFilesHTTP(u);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  EXPECT_EQ(r.Code, 12002) << r.ErrorText;
  EXPECT_EQ(r.ErrorText, "The request has timed out.");
  EXPECT_LT(seconds, 15);
}

TEST_F(WebPeers, LocalFailures) {
  cv::TWebUpload u = Upload(PortOf("CV_CLOSED_PORT"), "/upload/closed");
  cv::TWebResult r = cv::UploadFilesHTTP(u);
  EXPECT_EQ(r.Code, 12029) << r.ErrorText;
  EXPECT_FALSE(r.ErrorText.empty());

  u = Upload(PortOf("CV_HTTP_PORT"), "/upload/none");
  u.Paths = {(folder_ / "gone1").string(), (folder_ / "gone2").string()};
  r = cv::UploadFilesHTTP(u);
  EXPECT_EQ(r.Code, 2);
  EXPECT_FALSE(fs::exists(fs::path(Env("CV_WEB_SPOOL")) / "none.body"));
  r = cv::UploadFilesFTP(u);
  EXPECT_EQ(r.Code, 2);

  // WinINet missing, or a library without its entry points: -1 and the library's name.
  for (const char* library : {"no_such_wininet.dll", "kernel32.dll"}) {
    SCOPED_TRACE(library);
    u = Upload(PortOf("CV_HTTP_PORT"), "/upload/nolib");
    u.LibraryName = library;
    cvtest::TFeedbackRecorder feedback;
    r = cv::SendWebHTTP(u, feedback);
    EXPECT_EQ(r.Code, -1);
    ASSERT_EQ(feedback.Warnings.size(), 1u);
    EXPECT_EQ(feedback.Warnings[0], "6 [HTTP] HTTP error code: -1 - Cannot find the \"wininet.dll\" library.");
    r = cv::SendWebFTP(u, feedback);
    EXPECT_EQ(r.Code, -1);
  }
}

// The test CA in the current user's root store for the test's span, removed even when
// the test fails (the run script removes it once more at its end).
class TrustedTestCa {
 public:
  TrustedTestCa() {
    const std::string der = cvtest::ReadText(Env("CV_TEST_CA"));
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "Root");
    if (store == nullptr) return;
    added_ = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                                reinterpret_cast<const BYTE*>(der.data()),
                                                static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                nullptr) != FALSE;
    ::CertCloseStore(store, 0);
  }
  ~TrustedTestCa() {
    // crypt32's delete leaves it in Wine's registry; the key itself must go.
    const std::string key = "Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\" + Env("CV_TEST_CA_SHA1");
    ::RegDeleteKeyA(HKEY_CURRENT_USER, key.c_str());
  }
  bool Added() const { return added_; }

 private:
  bool added_ = false;
};

TEST_F(WebPeers, HttpsTrustAndNames) {
  {
    TrustedTestCa ca;
    ASSERT_TRUE(ca.Added());
    cv::TWebUpload u = Upload(PortOf("CV_HTTPS_PORT"), "/upload/secure");
    cvtest::TFeedbackRecorder feedback;
    cv::TWebResult r = cv::SendWebHTTPS(u, feedback);
    EXPECT_EQ(r.Code, 0) << r.ErrorText;
    EXPECT_TRUE(feedback.Warnings.empty());
    ExpectReceived(u, "secure");

    u = Upload(PortOf("CV_HTTPS_WRONG_NAME_PORT"), "/upload/wrongname");
    r = cv::SendWebHTTPS(u, feedback);
    EXPECT_NE(r.Code, 0);
    EXPECT_FALSE(fs::exists(fs::path(Env("CV_WEB_SPOOL")) / "wrongname.body"));

    u = Upload(PortOf("CV_HTTPS_UNTRUSTED_PORT"), "/upload/untrusted");
    r = cv::SendWebHTTPS(u, feedback);
    EXPECT_NE(r.Code, 0);
    EXPECT_FALSE(fs::exists(fs::path(Env("CV_WEB_SPOOL")) / "untrusted.body"));
    ASSERT_EQ(feedback.Warnings.size(), 2u);
    EXPECT_EQ(feedback.Warnings[0].rfind("7 [HTTPS] HTTPS error code: ", 0), 0u) << feedback.Warnings[0];
  }
  // the CA is gone from the prefix
  HKEY key = nullptr;
  const std::string left = "Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\" + Env("CV_TEST_CA_SHA1");
  EXPECT_NE(::RegOpenKeyExA(HKEY_CURRENT_USER, left.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  if (key != nullptr) ::RegCloseKey(key);
}

TEST_F(WebPeers, FtpStoresFiles) {
  cv::TWebUpload u = Upload(PortOf("CV_FTP_PORT"), "");
  u.UserName = "tester";
  u.Password = "p@ss!";
  cv::TWebResult r = cv::UploadFilesFTP(u);
  EXPECT_EQ(r.Code, 0) << r.ErrorText;
  const fs::path root = Env("CV_FTP_ROOT");
  EXPECT_TRUE(cvtest::ReadText(root / "BugReport.zip") == cvtest::AttachmentBytes(70000));
  EXPECT_TRUE(cvtest::ReadText(root / "Screenshot.png") == cvtest::AttachmentBytes(1000));
  EXPECT_EQ(lastTotal_, 71000u);
  EXPECT_EQ(lastDone_, 71000u);
}

TEST_F(WebPeers, FtpRefusals) {
  cv::TWebUpload u = Upload(PortOf("CV_FTP_PORT"), "/");
  u.UserName = "tester";
  u.Password = "wrong";
  cvtest::TFeedbackRecorder feedback;
  cv::TWebResult r = cv::SendWebFTP(u, feedback);
  EXPECT_EQ(r.Code, 12015) << r.ErrorText;
  EXPECT_NE(r.ErrorText.find("530"), std::string::npos) << r.ErrorText;
  ASSERT_EQ(feedback.Warnings.size(), 1u);
  EXPECT_EQ(feedback.Warnings[0].rfind("8 [FTP] FTP error code: 12015 (", 0), 0u) << feedback.Warnings[0];
  EXPECT_EQ(feedback.Warnings[0].find("wrong"), std::string::npos);

  // The server takes the data, then refuses to keep it: the close alone says success.
  u.Password = "p@ss!";
  u.DisplayNames = {"Missing.txt", "disk_full.zip", "Screenshot.png"};
  r = cv::UploadFilesFTP(u);
  EXPECT_EQ(r.Code, 552) << r.ErrorText;
  EXPECT_NE(r.ErrorText.find("Disk full"), std::string::npos) << r.ErrorText;
}

}  // namespace

namespace {

// Through tinyproxy (Basic authentication): the proxy's credentials must reach it and
// an HTTPS upload must be tunnelled to the server (not answered by the proxy).
TEST_F(WebPeers, ThroughTheProxy) {
  const std::string proxy = "127.0.0.1:" + Env("CV_PROXY_PORT");
  TrustedTestCa ca;
  ASSERT_TRUE(ca.Added());
  for (const bool https : {false, true}) {
    const std::string name = https ? "proxiedsecure" : "proxied";
    SCOPED_TRACE(name);
    cv::TWebUpload u = Upload(PortOf(https ? "CV_HTTPS_PORT" : "CV_HTTP_PORT"), "/upload/" + name);
    u.UseHTTPS = https;
    u.Proxy = {proxy, "proxyuser", "pr0xy-9"};
    const cv::TWebResult r = cv::UploadFilesHTTP(u);
    EXPECT_EQ(r.Code, 0) << r.ErrorText;
    ExpectReceived(u, name);
  }
}

// A refused proxy login keeps the body from the server, over HTTP and HTTPS. Wine
// keeps proxy connections and tunnels for the process's later requests, so the run
// script runs this one in a fresh process of its own (CV_WEB_PROXY_REFUSALS=1).
TEST_F(WebPeers, ProxyRefusals) {
  if (Env("CV_WEB_PROXY_REFUSALS").empty()) GTEST_SKIP() << "runs in a process of its own";
  const std::string proxy = "127.0.0.1:" + Env("CV_PROXY_PORT");
  TrustedTestCa ca;
  ASSERT_TRUE(ca.Added());
  for (const bool https : {false, true}) {
    const std::string name = https ? "refusedsecure" : "refused";
    SCOPED_TRACE(name);
    cv::TWebUpload u = Upload(PortOf(https ? "CV_HTTPS_PORT" : "CV_HTTP_PORT"), "/upload/" + name);
    u.UseHTTPS = https;
    u.Proxy = {proxy, "proxyuser", "wrong"};
    cvtest::TFeedbackRecorder feedback;
    const cv::TWebResult r = https ? cv::SendWebHTTPS(u, feedback) : cv::SendWebHTTP(u, feedback);
    // tinyproxy refuses wrong credentials with 401 (none at all: 407)
    EXPECT_NE(r.Code, 0) << r.ErrorText;
    EXPECT_FALSE(fs::exists(fs::path(Env("CV_WEB_SPOOL")) / (name + ".body")));
    ASSERT_EQ(feedback.Warnings.size(), 1u);
    EXPECT_EQ(feedback.Warnings[0].find("wrong"), std::string::npos) << feedback.Warnings[0];
  }
}

TEST_F(WebPeers, ConnectionThroughTheProxy) {
  cv::THTTPConnection c("http://127.0.0.1/:" + Env("CV_HTTP_PORT"),
                        "proxyuser:" + cv::UrlEncode("pr0xy-9") + "@127.0.0.1:" + Env("CV_PROXY_PORT"));
  ASSERT_TRUE(c.Target().UseProxy);
  cv::THTTPResponse r;
  c.SetRequest("echo/viaproxy", cv::hmPostForm);
  c.AddField("a", "b");
  ASSERT_TRUE(c.Execute(r, false)) << r.ErrorText;
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_NE(r.Body.find("POST /echo/viaproxy"), std::string::npos) << r.Body;
  EXPECT_NE(r.Body.find("Body: a=b"), std::string::npos) << r.Body;
}

}  // namespace
