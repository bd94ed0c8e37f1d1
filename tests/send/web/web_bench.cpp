// Not a test: the time of UploadFilesHTTP and UploadFilesFTP for one file to the peers
// web_bench.sh started, the mean of COUNT uploads, as "<kind> <size>: N.N ms per upload".
// Usage: web_bench.exe HTTP_PORT FTP_PORT FILE COUNT
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ExceptionLog/send/web/WebUpload.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: web_bench HTTP_PORT FTP_PORT FILE COUNT\n");
    return 2;
  }
  const int count = std::atoi(argv[4]);
  cv::TWebUpload u;
  u.Host = "127.0.0.1";
  u.DisplayNames = {"BugReport.zip"};
  u.Paths = {argv[3]};
  u.UserName = "tester";
  u.Password = "p@ss!";
  for (const bool ftp : {false, true}) {
    u.Port = static_cast<std::uint16_t>(std::atoi(argv[ftp ? 2 : 1]));
    u.Path = ftp ? "" : "/upload/bench";
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      const cv::TWebResult r = ftp ? cv::UploadFilesFTP(u) : cv::UploadFilesHTTP(u);
      if (r.Code != 0) {
        std::fprintf(stderr, "upload failed: %d %s\n", r.Code, r.ErrorText.c_str());
        return 1;
      }
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / count;
    std::printf("%s: %.1f ms per upload\n", ftp ? "UploadFilesFTP" : "UploadFilesHTTP", ms);
  }
  return 0;
}
