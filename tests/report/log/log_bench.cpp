// Loading, searching and rewriting a log of N stored reports: prints the time per
// operation for N = 32, 320 and 3,200 and the ratio to the smallest log. The cost
// of each operation should grow no worse than linearly with N.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ExceptionLog/report/log/LogFile.h"
#include "ExceptionLog/report/log/LogSteps.h"
#include "ExceptionLog/report/log/ReportLayout.h"
#include "report_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double MicrosPerRun(F&& f) {
  // Repeat until at least 200 ms have passed, at least 3 times.
  int runs = 0;
  const auto start = Clock::now();
  auto now = start;
  do {
    f();
    ++runs;
    now = Clock::now();
  } while (runs < 3 || now - start < std::chrono::milliseconds(200));
  return std::chrono::duration<double, std::micro>(now - start).count() / runs;
}

char HexDigit(unsigned v) { return "0123456789ABCDEF"[v & 15]; }

std::string Id(unsigned i) {
  return {HexDigit(i >> 12), HexDigit(i >> 8), HexDigit(i >> 4), HexDigit(i)};
}

}  // namespace

int main() {
  const cv::TReportSettings settings = cvtest::DefaultSettings();
  cv::TReportData data = cvtest::GoldenReportData();
  const char* names[] = {"load file", "find (no match)", "count duplicate", "add with limit", "save file",
                         "xml copy"};
  const int sizes[] = {32, 320, 3200};
  std::vector<std::vector<double>> results;
  const std::string file = "log_bench.cvf";
  for (int n : sizes) {
    cv::TLogFile log("", true);
    for (int i = 0; i < n; ++i) {
      data.General.ErrorId = Id(static_cast<unsigned>(i));
      log.AddReport(cv::ComposeReport(data, settings).Text, -1);
    }
    cvtest::WriteFileBytes(file, log.LogText());
    data.General.ErrorId = Id(0xFFFF);
    const std::string extra = cv::ComposeReport(data, settings).Text;
    std::vector<double> r;
    r.push_back(MicrosPerRun([&] { cv::TLogFile l(file, true); }));
    r.push_back(MicrosPerRun([&] { (void)log.FindReport({"2.7"}, {"FFFE"}); }));
    // The whole duplicate step: open, find the first report, count, save.
    r.push_back(MicrosPerRun([&] { (void)cv::CountDuplicate(file, "0000", true); }));
    r.push_back(MicrosPerRun([&] { log.AddReport(extra, n); }));
    r.push_back(MicrosPerRun([&] {
      cv::TLogFile l(file, false);
      l.SaveLog();
    }));
    r.push_back(MicrosPerRun([&] { (void)log.XmlText(); }));
    results.push_back(r);
    std::printf("%5d reports, %8zu bytes\n", n, log.LogText().size());
  }
  std::remove(file.c_str());
  std::printf("\n%-18s %12s %12s %12s %10s %10s\n", "operation", "32 (us)", "320 (us)", "3200 (us)", "320/32",
              "3200/32");
  for (std::size_t k = 0; k < results[0].size(); ++k)
    std::printf("%-18s %12.1f %12.1f %12.1f %10.1f %10.1f\n", names[k], results[0][k], results[1][k],
                results[2][k], results[1][k] / results[0][k], results[2][k] / results[0][k]);
  return 0;
}
