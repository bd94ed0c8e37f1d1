// The portable pieces of web delivery: URL splitting (credentials with reserved
// characters percent-encoded), URL encoding, both multipart bodies byte for byte
// against golden files (which tests/send/web/check_multipart.py parses back with
// Python's email parser), progress figures, header reading, redirects and the warning
// texts of failed uploads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "ExceptionLog/send/web/WebRequest.h"
#include "tests/send/mail/mail_fixture.h"

namespace {

namespace fs = std::filesystem;

fs::path TestFolder(const char* name) {
  return fs::temp_directory_path() /
         ("cv_web_" + std::string(name) + "_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
}

struct TSplitCase {
  const char* Url;
  bool Valid;
  const char* Scheme;
  const char* User;
  const char* Password;
  const char* Host;
  const char* Path;
  int Port;  // -1: none
};

TEST(SplitUrl, Table) {
  const TSplitCase cases[] = {
      {"http://www.kalo.test/bugs/upload.php", true, "http", "", "", "www.kalo.test", "bugs/upload.php", -1},
      {"http://www.kalo.test/bugs/:8080", true, "http", "", "", "www.kalo.test", "bugs/", 8080},
      {"  https://host.test  ", true, "https", "", "", "host.test", "", -1},
      {"http://user:pw@host.test/a/b/", true, "http", "user", "pw", "host.test", "a/b", -1},
      // the port only at the very end: before a path, the host is taken for a user
      {"http://host.test:8080/path/", true, "http", "host.test", "", "8080", "path", -1},
      // credentials with reserved characters travel percent-encoded
      {"http://us%3Aer:p%40ss%21@host.test/x:81", true, "http", "us:er", "p@ss!", "host.test", "x", 81},
      {"proxy.test:3128", true, "", "", "", "proxy.test", "", 3128},
      {"pu:p%40ss%21@proxy.test:3128", true, "", "pu", "p@ss!", "proxy.test", "", 3128},
      {"http://host.test:99999", false, "", "", "", "", "", -1},
      {"", true, "", "", "", "", "", -1},
      {"http://host.test/q?a=1&b=2", true, "http", "", "", "host.test", "q?a=1&b=2", -1},
  };
  for (const TSplitCase& c : cases) {
    SCOPED_TRACE(c.Url);
    const cv::TUrlParts p = cv::SplitUrl(c.Url);
    EXPECT_EQ(p.Valid, c.Valid);
    if (!c.Valid) continue;
    EXPECT_EQ(p.Scheme, c.Scheme);
    EXPECT_EQ(p.UserName, c.User);
    EXPECT_EQ(p.Password, c.Password);
    EXPECT_EQ(p.Host, c.Host);
    EXPECT_EQ(p.Path, c.Path);
    EXPECT_EQ(p.HasPort ? p.Port : -1, c.Port);
  }
}

TEST(SplitUrl, EncodedCredentialsRoundTrip) {
  // What the delivery run builds: every credential byte but letters and digits encoded.
  for (const std::string password : {"p@ss!", "a:b/c@d", "100%", "\xE9t\xE9 =&?"}) {
    SCOPED_TRACE(password);
    const std::string url = "https://" + cv::UrlEncode("us@r") + ":" + cv::UrlEncode(password) + "@host.test/up/:8443";
    const cv::TConnectionTarget t = cv::ParseConnectionTarget(url, ":8080");
    ASSERT_TRUE(t.Valid);
    EXPECT_EQ(t.HostName, "host.test");
    EXPECT_EQ(t.UserName, "us@r");
    EXPECT_EQ(t.Password, password);
    EXPECT_EQ(t.Port, 8443);
    EXPECT_TRUE(t.UseHTTPS);
    EXPECT_EQ(t.BasePath, "/up/");
    EXPECT_FALSE(t.UseProxy);
  }
}

TEST(ConnectionTarget, DefaultsAndProxy) {
  cv::TConnectionTarget t = cv::ParseConnectionTarget("HTTPS://tracker.test/mantis/index.php?x=1", "proxy.test");
  EXPECT_TRUE(t.UseHTTPS);
  EXPECT_EQ(t.Port, 443);
  EXPECT_EQ(t.BasePath, "/mantis/index.php/");
  EXPECT_TRUE(t.UseProxy);
  EXPECT_EQ(t.ProxyHost, "proxy.test");
  EXPECT_EQ(t.ProxyPort, 8080);
  t = cv::ParseConnectionTarget("http://tracker.test", "pu:pp@127.0.0.1:3128");
  EXPECT_EQ(t.Port, 80);
  EXPECT_EQ(t.BasePath, "/");
  EXPECT_EQ(t.ProxyUserName, "pu");
  EXPECT_EQ(t.ProxyPassword, "pp");
  EXPECT_EQ(t.ProxyPort, 3128);
  EXPECT_EQ(cv::ProxyListOf("pu:pp@127.0.0.1:3128"), "127.0.0.1:3128");
  EXPECT_EQ(cv::ProxyListOf(":8080"), "");
  EXPECT_FALSE(cv::ParseConnectionTarget("http://:99999999", "").Valid);
}

TEST(UrlEncode, Table) {
  EXPECT_EQ(cv::UrlEncode("a b&c"), "a%20b%26c");
  EXPECT_EQ(cv::UrlEncode("x.y-Z9"), "x%2Ey%2DZ9");
  EXPECT_EQ(cv::UrlEncode(std::string("\0\xFF", 2)), "%00%FF");
  EXPECT_EQ(cv::PercentDecode("%41%4a%zz%4"), "AJ%zz%4");
  const cv::TFormFields fields = {{"name", "a b&c"}, {"n m", "="}};
  EXPECT_EQ(cv::FormQuery(fields, false), "name=a%20b%26c&n m=%3D");
  EXPECT_EQ(cv::FormQuery(fields, true), "name=a%20b%26c&n%20m=%3D");
}

TEST(FormBoundary, InjectedSource) {
  unsigned values[] = {0, 0xABCD, 65534};
  int i = 0;
  EXPECT_EQ(cv::MakeFormBoundary([&] { return values[i++]; }), std::string(27, '-') + "0000ABCDFFFE");
  const std::string a = cv::MakeFormBoundary(cv::DefaultRandomSource());
  EXPECT_EQ(a.size(), 39u);
  EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF", 27), std::string::npos);
}

// Both bodies over real files: a 0-byte, a 300-byte binary file, a missing one first.
class MultipartBodies : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = TestFolder("bodies");
    fs::create_directories(folder_);
    cvtest::WriteBytes(folder_ / "BugReport.zip", cvtest::AttachmentBytes(300));
    cvtest::WriteBytes(folder_ / "empty.txt", "");
  }
  void TearDown() override { fs::remove_all(folder_); }
  void Golden(const char* name, const std::string& body) {
    const fs::path golden = fs::path(CV_TEST_DATA_DIR) / "web" / name;
    // CV_REBASE_GOLDEN=1 writes the golden file anew; a person checks the change.
    if (std::getenv("CV_REBASE_GOLDEN") != nullptr) cvtest::WriteBytes(golden, body);
    EXPECT_EQ(body, cvtest::ReadText(golden)) << name;
  }
  fs::path folder_;
  cvtest::TFixedMailEnvironment env_;
  const std::string boundary_ = std::string(27, '-') + "1A2B3C4D5E6F";
  const cv::TFormFields fields_ = {{"project", "Kalo"}, {"note", "x = 5 &amp;lt;\r\nsecond line"}};
};

TEST_F(MultipartBodies, UploadBodyGolden) {
  std::size_t existing = 0;
  const std::string body = cv::BuildUploadBody(
      boundary_, fields_, {"Missing.zip", "BugReport.zip", "Empty.txt"},
      {(folder_ / "missing.zip").string(), (folder_ / "BugReport.zip").string(), (folder_ / "empty.txt").string()},
      env_, &existing);
  EXPECT_EQ(existing, 2u);
  EXPECT_EQ(body.find("cv_upload_file_0"), std::string::npos);
  Golden("upload_body.txt", body);
}

TEST_F(MultipartBodies, FormBodyGolden) {
  const std::string body = cv::BuildFormBody(
      boundary_, fields_, {{"file", (folder_ / "BugReport.zip").string()}, {"data", (folder_ / "gone.zip").string()}},
      env_);
  Golden("form_body.txt", body);
}

TEST_F(MultipartBodies, NoFilesAtAll) {
  std::size_t existing = 9;
  const std::string body = cv::BuildUploadBody(boundary_, {}, {"a"}, {(folder_ / "none").string()}, env_, &existing);
  EXPECT_EQ(existing, 0u);
  EXPECT_EQ(body, "--" + boundary_ + "--\r\n");
}

TEST(Progress, Pieces) {
  // 10000 bytes in 4096-byte pieces: 41, 82, 100.
  EXPECT_EQ(cv::PiecePercent(4096, 10000), 41);
  EXPECT_EQ(cv::PiecePercent(8192, 10000), 82);
  EXPECT_EQ(cv::PiecePercent(12288, 10000), 100);
  EXPECT_EQ(cv::PiecePercent(0, 0), 100);
  EXPECT_EQ(cv::ConnectionBarPosition(6, 41), 56);
  EXPECT_EQ(cv::ConnectionBarPosition(5, 100), 100);
  EXPECT_EQ(cv::ConnectionBarPosition(0, 0), 5);
  EXPECT_EQ(cv::ConnectionBarPosition(7, 0), -1);
}

TEST(Headers, ValuesAndStatus) {
  const std::string raw = "HTTP/1.1 302 Found\r\nlocation:  /next.php?x=1 \r\nSet-Cookie: a=b\r\nX-Empty:\r\n";
  EXPECT_EQ(cv::HeaderValue(raw, "Location"), "/next.php?x=1");
  EXPECT_EQ(cv::HeaderValue(raw, "x-empty"), "");
  EXPECT_EQ(cv::HeaderValue(raw, "Refresh"), "");
  int code = 0;
  EXPECT_TRUE(cv::ParseStatusCode(" 500 ", code));
  EXPECT_EQ(code, 500);
  for (const char* bad : {"", "abc", "20O", "1234567890"}) EXPECT_FALSE(cv::ParseStatusCode(bad, code)) << bad;
  std::string text;
  EXPECT_TRUE(cv::ParseStatusLine("HTTP/1.1 404 Not Found\r\nX: y\r\n", code, text));
  EXPECT_EQ(code, 404);
  EXPECT_EQ(text, "Not Found");
  EXPECT_TRUE(cv::ParseStatusLine("HTTP/1.0 200", code, text));
  EXPECT_EQ(text, "");
  for (const char* bad : {"", "HTTP/1.1", "HTTP/1.1 2x0 Odd\r\n", "HTTP/1.1 2 Odd", "HTTP/1.1 2000 OK", "HTTP/1.1  200 OK"})
    EXPECT_FALSE(cv::ParseStatusLine(bad, code, text)) << bad;
}

TEST(RequestPath, Split) {
  const cv::TRequestPath p = cv::SplitRequestPath("/mantis/view_all_set.php?f=3/x");
  EXPECT_EQ(p.Directory, "/mantis/");
  EXPECT_EQ(p.Page, "view_all_set.php");
  EXPECT_EQ(p.Query, "?f=3/x");
}

struct TRedirectCase {
  int Status;
  const char* Headers;
  cv::TRedirectKind Kind;
  const char* Path;
};

TEST(Redirects, Table) {
  cv::TConnectionTarget t = cv::ParseConnectionTarget("http://127.0.0.1/mantis/:8123", "");
  ASSERT_EQ(t.Port, 8123);
  const TRedirectCase cases[] = {
      {302, "Location: /mantis/my_view_page.php\r\n", cv::TRedirectKind::Repeat, "/mantis/my_view_page.php"},
      {302, "Location: my_view_page.php\r\n", cv::TRedirectKind::Repeat, "my_view_page.php"},
      {303, "Location: view.php?id=7\r\n", cv::TRedirectKind::Final, "view.php?id=7"},
      {301, "Location: http://127.0.0.1:8123/a/b.php?x=1\r\n", cv::TRedirectKind::Final, "/a/b.php?x=1"},
      {302, "Location: HTTP://127.0.0.1:8123?x=1\r\n", cv::TRedirectKind::Repeat, "/?x=1"},
      {302, "Location: http://127.0.0.1:8124/a.php\r\n", cv::TRedirectKind::Refused, ""},
      {302, "Location: http://evil.test:8123/a.php\r\n", cv::TRedirectKind::Refused, ""},
      {302, "Location: https://127.0.0.1:8123/a.php\r\n", cv::TRedirectKind::Refused, ""},
      {302, "Location: ftp://127.0.0.1:8123/a.php\r\n", cv::TRedirectKind::Refused, ""},
      {302, "X: y\r\n", cv::TRedirectKind::Refused, ""},
      {200, "Refresh: 0;url=my_view_page.php\r\n", cv::TRedirectKind::Repeat, "my_view_page.php"},
      {200, "Refresh: 0; URL=http://127.0.0.1:8123/mantis/x.php\r\n", cv::TRedirectKind::Repeat, "/mantis/x.php"},
      {200, "Refresh: 30\r\n", cv::TRedirectKind::None, ""},
      {200, "", cv::TRedirectKind::None, ""},
      {404, "Location: /x\r\n", cv::TRedirectKind::None, ""},
  };
  for (const TRedirectCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Status) + " " + c.Headers);
    const cv::TRedirect r = cv::ResolveRedirect(c.Status, c.Headers, t);
    EXPECT_EQ(r.Kind, c.Kind);
    EXPECT_EQ(r.Path, c.Path);
    if (c.Kind == cv::TRedirectKind::Refused) {
      EXPECT_FALSE(r.Error.empty());
    }
  }
}

TEST(WebResult, TextsAndWarnings) {
  EXPECT_EQ(cv::WebResultText("HTTP", 500, "Internal Server Error"), "HTTP error code: 500 (Internal Server Error)");
  EXPECT_EQ(cv::WebResultText("HTTP", -1, "x"), "HTTP error code: -1 - Cannot find the \"wininet.dll\" library.");
  EXPECT_EQ(cv::WebResultText("FTP", 12015, ""), "FTP error code: 12015");
  EXPECT_EQ(cv::WebResultText("FTP", 0, "x"), "");
  cvtest::TFeedbackRecorder feedback;
  EXPECT_TRUE(cv::ReportWebResult(feedback, "HTTPS", 0, ""));
  EXPECT_FALSE(cv::ReportWebResult(feedback, "HTTPS", 12057, "bad CA"));
  EXPECT_FALSE(cv::ReportWebResult(feedback, "FTP", 2, ""));
  ASSERT_EQ(feedback.Warnings.size(), 2u);
  EXPECT_EQ(feedback.Warnings[0], "7 [HTTPS] HTTPS error code: 12057 (bad CA)");
  EXPECT_EQ(feedback.Warnings[1], "8 [FTP] FTP error code: 2");
}

TEST(InternetErrors, Table) {
  EXPECT_EQ(cv::InternetErrorDescription(12002), "The request has timed out.");
  EXPECT_EQ(cv::InternetErrorDescription(12007), "The server name could not be resolved.");
  EXPECT_EQ(cv::InternetErrorDescription(12029), "The attempt to connect to the server failed.");
  EXPECT_EQ(cv::InternetErrorDescription(12163), "The Internet connection has been lost.");
  EXPECT_EQ(cv::InternetErrorDescription(12040),
            "The application is moving from an SSL to an non-SSL connection because of a redirect.");
  EXPECT_EQ(cv::InternetErrorDescription(12057), "");
  int rows = 0;
  for (std::uint32_t code = 12000; code < 12200; ++code) rows += cv::InternetErrorDescription(code).empty() ? 0 : 1;
  EXPECT_EQ(rows, 46);
}

}  // namespace
