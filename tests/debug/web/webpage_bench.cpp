// Not a test: the time to make the visitor's page of a 1 MB report (escaping and the
// page), best of several runs. web_bench.py runs it beside python3's html.escape on
// the same text. Usage: webpage_bench TEXT_FILE [RUNS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "ExceptionLog/debug/web/WebPage.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: webpage_bench TEXT_FILE [RUNS]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string report = text.str();
  const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  double best = 1e9;
  std::size_t size = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::string page =
        cv::BuildErrorPage("", "Error occurred", cv::ErrorPageContent(report), cv::ErrorPageIdComment(1));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    size = page.size();
    if (ms < best) best = ms;
  }
  std::printf("page of %zu bytes from %zu bytes: %.2f ms (best of %d)\n", size, report.size(), best, runs);
  return 0;
}
