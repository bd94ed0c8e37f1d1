// Not a test: the cost of the report archive and of the screenshot's encoding.
//
//   archive_bench FOLDER
//
// Zip: a 100 MB log, a screenshot-sized PNG and 3 MB of random bytes, each on its own,
// with TZipWriter; on the host also with Info-ZIP's `zip -6` and `zip -9` in the same
// run (the baseline; its times include starting the zip process, which dominates for
// the small PNG): MB/s, archive size and the writer's peak memory (the peak resident
// size of a fresh process zipping the file less that of one zipping nothing).
// Screenshot: a 1024x768 screen-like capture and a 1920x1080 many-coloured picture:
// our octree against PIL's quantize(256, FASTOCTREE), and our PNG writer against
// PIL's (compress_level=9) on the same 8-bit image (python3-pil as baseline).
// Under Wine (the target build) only our own figures are printed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <unistd.h>
#endif

#include "ExceptionLog/report/archive/ZipWriter.h"
#include "ExceptionLog/send/screenshot/ColourOctree.h"
#include "ExceptionLog/send/screenshot/PngWriter.h"

namespace {

using Clock = std::chrono::steady_clock;
double MsSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string g_folder;

std::string Path(const std::string& name) { return g_folder + "/" + name; }

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

long long FileSize(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  return f ? static_cast<long long>(f.tellg()) : -1;
}

// A log of reports: repeated report text with changing numbers, as a long-running
// program's log is.
std::string LogOfSize(std::size_t bytes) {
  std::string s;
  s.reserve(bytes + 4096);
  std::mt19937 random(3);
  for (unsigned n = 0; s.size() < bytes; ++n) {
    s += "1. General\r\n  1.1 Date/Time           : Sat, 12 Dec 2026 09:" + std::to_string(n % 60) + ":03\r\n";
    s += "  1.3 Application Version : 1.0.0." + std::to_string(n % 7) + "\r\n";
    s += "  2.7 Error identifier    : " + std::to_string(random() % 65536) + "\r\n";
    for (int f = 0; f < 12; ++f)
      s += "  |00" + std::to_string(4010000 + random() % 90000) + "|Kalo.exe|PaperFormats.cpp|FormatTester|ListPapers|" +
           std::to_string(100 + random() % 300) + "[" + std::to_string(f) + "]|\r\n";
    s += "\r\n\r\n\r\n";
  }
  s.resize(bytes);
  return s;
}

// A picture in memory, 24-bit rows.
struct TPicture : cv::TScreenRows {
  std::uint32_t W, H;
  std::vector<std::uint8_t> Bgr;
  TPicture(std::uint32_t w, std::uint32_t h) : W(w), H(h), Bgr(cv::BgrRowBytes(w) * h) {}
  void Set(std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* p = &Bgr[cv::BgrRowBytes(W) * y + 3 * x];
    p[0] = b, p[1] = g, p[2] = r;
  }
  std::uint32_t Width() const override { return W; }
  std::uint32_t Height() const override { return H; }
  std::uint32_t RowPixels() const override { return W; }
  bool ReadRow(std::uint32_t y, std::uint8_t* bgr) override {
    const std::size_t n = cv::BgrRowBytes(W);
    std::copy(&Bgr[n * y], &Bgr[n * y] + n, bgr);
    return true;
  }
  std::string Rgb() const {
    std::string s;
    s.reserve(std::size_t{W} * H * 3);
    for (std::uint32_t y = 0; y < H; ++y)
      for (std::uint32_t x = 0; x < W; ++x) {
        const std::uint8_t* p = &Bgr[cv::BgrRowBytes(W) * y + 3 * x];
        s += static_cast<char>(p[2]);
        s += static_cast<char>(p[1]);
        s += static_cast<char>(p[0]);
      }
    return s;
  }
};

// A desktop: a background, windows with captions in a gradient, text-like strokes.
TPicture ScreenLike() {
  TPicture p(1024, 768);
  std::mt19937 random(5);
  for (std::uint32_t y = 0; y < 768; ++y)
    for (std::uint32_t x = 0; x < 1024; ++x) p.Set(x, y, 58, 110, 165);
  const int windows[][4] = {{40, 30, 700, 500}, {300, 200, 980, 720}, {120, 420, 520, 700}};
  for (const auto& w : windows) {
    for (int y = w[1]; y < w[3]; ++y)
      for (int x = w[0]; x < w[2]; ++x) {
        if (y < w[1] + 22) {
          const int t = (x - w[0]) * 255 / (w[2] - w[0]);
          p.Set(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), static_cast<std::uint8_t>(10 + t / 3),
                static_cast<std::uint8_t>(36 + t / 2), static_cast<std::uint8_t>(106 + t / 2));
        } else {
          p.Set(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 212, 208, 200);
        }
      }
    for (int line = w[1] + 40; line + 10 < w[3]; line += 16)
      for (int x = w[0] + 10; x < w[2] - 10; ++x)
        if (random() % 3 == 0)
          for (int k = 0; k < 8; ++k)
            if (random() % 2) p.Set(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(line + k), 0, 0, 0);
  }
  return p;
}

// Many colours: smooth gradients with noise, as a photograph on the screen.
TPicture ManyColoured() {
  TPicture p(1920, 1080);
  std::mt19937 random(9);
  for (std::uint32_t y = 0; y < 1080; ++y)
    for (std::uint32_t x = 0; x < 1920; ++x)
      p.Set(x, y, static_cast<std::uint8_t>(x * 255 / 1919 + random() % 16 - 8),
            static_cast<std::uint8_t>(y * 255 / 1079 + random() % 16 - 8),
            static_cast<std::uint8_t>((x + y) * 255 / 2998 + random() % 16 - 8));
  return p;
}

#ifndef _WIN32
// This process's peak resident size in KiB (VmHWM belongs to the address space, so it
// starts afresh at exec, unlike the rusage figure that a child inherits).
long OwnPeakKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// The peak resident size in KiB of this program started afresh as
// "archive_bench --zip-one FILE ARCHIVE" (an empty FILE zips nothing).
long PeakKiBOfZipOne(const std::string& file, const std::string& archive) {
  const std::string cmd = "/proc/" + std::to_string(getpid()) + "/exe --zip-one '" + file + "' '" + archive + "'";
  std::FILE* p = popen(cmd.c_str(), "r");
  long kib = -1;
  if (p != nullptr && std::fscanf(p, "%ld", &kib) != 1) kib = -1;
  if (p != nullptr) pclose(p);
  return kib;
}
#endif

void ZipRow(const char* what, const std::string& file) {
  const double mb = static_cast<double>(FileSize(file)) / 1e6;
  const std::string archive = Path("bench.zip");
  auto start = Clock::now();
  {
    cv::TZipWriter zip(archive, "");
    if (!zip.AddFile(file, file)) std::printf("  AddFile failed for %s\n", file.c_str());
  }
  const double ours = MsSince(start);
  const long long oursSize = FileSize(archive);
#ifndef _WIN32
  const long idle = PeakKiBOfZipOne("", archive + ".mem.zip");
  const long peak = PeakKiBOfZipOne(file, archive + ".mem.zip");
  double ms[2];
  long long size[2];
  const int levels[2] = {6, 9};
  for (int i = 0; i < 2; ++i) {
    const std::string z = Path("bench_zip" + std::to_string(levels[i]) + ".zip");
    std::remove(z.c_str());
    start = Clock::now();
    std::system(("zip -q -j -" + std::to_string(levels[i]) + " '" + z + "' '" + file + "'").c_str());
    ms[i] = MsSince(start);
    size[i] = FileSize(z);
  }
  std::printf("%-16s %9.3f MB | TZipWriter %7.1f MB/s %10lld B, peak +%6.1f MiB | zip -6 %7.1f MB/s %10lld B | "
              "zip -9 %7.1f MB/s %10lld B | speed x%.2f of zip -6, x%.2f of zip -9; size x%.4f of zip -9\n",
              what, mb, mb / (ours / 1000), oursSize, (peak - idle) / 1024.0, mb / (ms[0] / 1000), size[0],
              mb / (ms[1] / 1000), size[1], (mb / (ours / 1000)) / (mb / (ms[0] / 1000)),
              (mb / (ours / 1000)) / (mb / (ms[1] / 1000)), static_cast<double>(oursSize) / static_cast<double>(size[1]));
#else
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof pmc;
  GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc);
  std::printf("%-16s %9.3f MB | TZipWriter %7.1f MB/s %10lld B | process peak working set %.1f MB\n", what, mb,
              mb / (ours / 1000), oursSize, static_cast<double>(pmc.PeakWorkingSetSize) / 1e6);
#endif
}

void PictureRow(const char* what, TPicture& picture) {
  // Our octree: the tree over every pixel, then the palette and the nearest entry of
  // every pixel (what PIL's quantize also delivers).
  auto start = Clock::now();
  cv::TColourOctree octree;
  for (std::uint32_t y = 0; y < picture.H; ++y) octree.AddBgrRow(&picture.Bgr[cv::BgrRowBytes(picture.W) * y], picture.W);
  const cv::TPalette256 palette = octree.Palette();
  cv::TPaletteMatcher matcher(palette);
  std::vector<std::uint8_t> indices(std::size_t{picture.W} * picture.H);
  for (std::uint32_t y = 0; y < picture.H; ++y) {
    const std::uint8_t* p = &picture.Bgr[cv::BgrRowBytes(picture.W) * y];
    for (std::uint32_t x = 0; x < picture.W; ++x, p += 3) indices[std::size_t{y} * picture.W + x] = matcher.Nearest(p[2], p[1], p[0]);
  }
  const double quantizeMs = MsSince(start);
  start = Clock::now();
  std::string png;
  cv::WritePalettePng(picture.W, picture.H, palette,
                      [&](std::uint32_t y, std::uint8_t* row) {
                        std::copy(&indices[std::size_t{y} * picture.W], &indices[std::size_t{y} * picture.W] + picture.W, row);
                        return true;
                      },
                      png);
  const double writeMs = MsSince(start);
#ifndef _WIN32
  // The same pixels and the same 8-bit image for PIL.
  WriteFile(Path("bench.rgb"), picture.Rgb());
  WriteFile(Path("bench.idx"), std::string(indices.begin(), indices.end()));
  std::string pal;
  for (const cv::TRgb& c : palette) pal += {static_cast<char>(c.R), static_cast<char>(c.G), static_cast<char>(c.B)};
  WriteFile(Path("bench.pal"), pal);
  const std::string script =
      "import sys,time\nfrom PIL import Image\nd=sys.argv[1];w,h=int(sys.argv[2]),int(sys.argv[3])\n"
      "rgb=Image.frombytes('RGB',(w,h),open(d+'/bench.rgb','rb').read())\n"
      "t=time.perf_counter();q=rgb.quantize(256,method=Image.Quantize.FASTOCTREE);tq=time.perf_counter()-t\n"
      "p=Image.frombytes('P',(w,h),open(d+'/bench.idx','rb').read());p.putpalette(open(d+'/bench.pal','rb').read())\n"
      "t=time.perf_counter();p.save(d+'/bench_pil.png',compress_level=9);tw=time.perf_counter()-t\n"
      "import os\nprint(tq*1000,tw*1000,os.path.getsize(d+'/bench_pil.png'))\n";
  WriteFile(Path("bench.py"), script);
  const std::string cmd = "/usr/bin/python3 '" + Path("bench.py") + "' '" + g_folder + "' " + std::to_string(picture.W) +
                          " " + std::to_string(picture.H) + " > '" + Path("bench.out") + "'";
  double pilQ = 0, pilW = 0;
  long long pilSize = 0;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream in(Path("bench.out"));
    in >> pilQ >> pilW >> pilSize;
  }
  std::printf("%-26s quantize: ours %8.1f ms, PIL FASTOCTREE %8.1f ms (x%.2f) | PNG: ours %8.1f ms %9zu B, PIL level 9 "
              "%8.1f ms %9lld B (time x%.2f, size x%.3f)\n",
              what, quantizeMs, pilQ, quantizeMs / pilQ, writeMs, png.size(), pilW, pilSize, writeMs / pilW,
              static_cast<double>(png.size()) / static_cast<double>(pilSize));
#else
  std::printf("%-26s quantize: ours %8.1f ms | PNG: ours %8.1f ms %9zu B\n", what, quantizeMs, writeMs, png.size());
#endif
  if (std::string(what).find("1024") != std::string::npos) WriteFile(Path("bench_screen.png"), png);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--zip-one") {
    cv::TZipWriter zip(argv[3], "");
    if (argv[2][0] != '\0') zip.AddFile(argv[2], argv[2]);
    zip.Close();
#ifndef _WIN32
    std::printf("%ld\n", OwnPeakKiB());
#endif
    return 0;
  }
  g_folder = argc > 1 ? argv[1] : ".";
  std::printf("Screenshot encoding (ratios: ours / PIL, under 1 is faster or smaller)\n");
  TPicture screen = ScreenLike();
  PictureRow("1024x768 screen-like", screen);
  TPicture many = ManyColoured();
  PictureRow("1920x1080 many colours", many);

  std::printf("Zip, one file per archive (ratios: TZipWriter / zip)\n");
  WriteFile(Path("bench.log"), LogOfSize(100u * 1000u * 1000u));
  std::string random(3u * 1024u * 1024u, '\0');
  std::mt19937 r(1);
  for (char& c : random) c = static_cast<char>(r());
  WriteFile(Path("bench.bin"), random);
  ZipRow("100 MB log", Path("bench.log"));
  ZipRow("screenshot PNG", Path("bench_screen.png"));
  ZipRow("3 MB random", Path("bench.bin"));
  for (const char* f : {"bench.log", "bench.bin", "bench.zip", "bench.zip.mem.zip", "bench_zip6.zip", "bench_zip9.zip",
                        "bench.rgb", "bench.idx", "bench.pal", "bench.py", "bench.out", "bench_pil.png"})
    std::remove(Path(f).c_str());
  return 0;
}
