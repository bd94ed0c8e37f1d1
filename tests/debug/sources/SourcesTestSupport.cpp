/*
 * Reads test bytes written as annotated hex, and builds a small PE32 image laid out as mapped, for
 * tests that give a module an image. BuildImage fills a 0x1000-byte header page with the DOS stub,
 * PE header, optional header and section table, then appends each section's data padded to whole
 * pages.
 */
#include "tests/debug/sources/SourcesTestSupport.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ExceptionLog/base/Bytes.h"

namespace cvtest {

std::string ReadHexFixture(const std::string& path) {
  std::ifstream f(path);
  std::string line, out;
  while (std::getline(f, line)) {
    // With no '#', find gives npos and the whole line is kept.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string w;
    while (words >> w) {
      // Any word that is not exactly two hex digits makes the whole result empty.
      if (w.size() != 2 || !std::isxdigit(static_cast<unsigned char>(w[0])) ||
          !std::isxdigit(static_cast<unsigned char>(w[1])))
        return {};  // not a byte: a broken fixture
      out.push_back(static_cast<char>(std::stoul(w, nullptr, 16)));
    }
  }
  return out;
}

std::vector<std::uint8_t> BuildImage(const std::vector<TImageSection>& sections, std::uint32_t debugRva,
                                     std::uint32_t debugSize) {
  std::string h(0x1000, '\0');
  h[0] = 'M';
  h[1] = 'Z';
  cv::WriteLE32(&h[0x3C], 0x40);
  std::memcpy(&h[0x40], "PE\0\0", 4);
  const std::size_t fh = 0x44;
  cv::WriteLE16(&h[fh], 0x14C);
  cv::WriteLE16(&h[fh + 2], static_cast<std::uint16_t>(sections.size()));
  cv::WriteLE16(&h[fh + 16], 224);  // optional header size
  const std::size_t opt = fh + 20;
  cv::WriteLE16(&h[opt], 0x10B);
  cv::WriteLE32(&h[opt + 28], kTestHandle);
  cv::WriteLE32(&h[opt + 32], 0x1000);
  cv::WriteLE32(&h[opt + 36], 0x200);
  cv::WriteLE32(&h[opt + 56], static_cast<std::uint32_t>(0x1000 * (sections.size() + 1)));
  cv::WriteLE32(&h[opt + 60], 0x1000);
  cv::WriteLE32(&h[opt + 92], 16);
  cv::WriteLE32(&h[opt + 96 + 8 * 6], debugRva);
  cv::WriteLE32(&h[opt + 96 + 8 * 6 + 4], debugSize);
  std::size_t row = opt + 224;
  std::string body;
  for (std::size_t i = 0; i < sections.size(); ++i, row += 40) {
    const TImageSection& s = sections[i];
    // The body starts right after the 0x1000 header page, so RVA equals file offset: a first
    // section of 0x10 bytes sits at 0x1000, and the next one at 0x2000.
    const std::uint32_t rva = static_cast<std::uint32_t>(0x1000 + body.size());
    std::memcpy(&h[row], s.Name.data(), std::min<std::size_t>(8, s.Name.size()));
    cv::WriteLE32(&h[row + 8], static_cast<std::uint32_t>(s.Data.size()));
    cv::WriteLE32(&h[row + 12], rva);
    // The raw size is rounded up to 0x200, so 0x10 bytes give 0x200.
    cv::WriteLE32(&h[row + 16], static_cast<std::uint32_t>((s.Data.size() + 0x1FF) & ~0x1FFu));
    cv::WriteLE32(&h[row + 20], rva);
    cv::WriteLE32(&h[row + 36], 0x40000040);
    std::string page = s.Data;
    page.resize((page.size() + 0xFFF) & ~std::size_t(0xFFF));
    // Empty data still takes a page, so the next section's RVA still moves on by 0x1000.
    if (page.empty()) page.resize(0x1000);
    body += page;
  }
  cv::WriteLE32(&h[opt + 56], static_cast<std::uint32_t>(0x1000 + body.size()));
  const std::string all = h + body;
  return std::vector<std::uint8_t>(all.begin(), all.end());
}

}  // namespace cvtest
