// Fuzzes the dialogs' readers and builders of outside text: "Corvane.ini" (read and
// rewritten), the rich text of any report text and the source-location record of any
// row. None may crash, hang or write outside its buffers; the rich text must stay
// 7-bit with balanced braces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ExceptionLog/ui/DetailRows.h"
#include "ExceptionLog/ui/DialogSettings.h"
#include "ExceptionLog/ui/RichText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  cv::TDialogSettings s = cv::ParseDialogSettings(text);
  s.Email = text.substr(0, 64);
  const std::string written = cv::WriteDialogSettings(text, s, cv::TSettingsPart::Email);
  if (cv::ParseDialogSettings(written).Email != cv::ParseDialogSettings(cv::SetIniValue("", "User", "Email", s.Email)).Email)
    std::abort();

  for (const cv::TRichPage page : {cv::TRichPage::General, cv::TRichPage::Assembler, cv::TRichPage::Cpu}) {
    const std::string rtf = cv::BuildPageRichText(page, text, cv::TRichFont{});
    int depth = 0;
    for (std::size_t i = 0; i < rtf.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(rtf[i]);
      if (c >= 0x80) std::abort();
      if (c == '\\') {
        ++i;
        continue;
      }
      if (c == '{') ++depth;
      if (c == '}' && --depth < 0) std::abort();
    }
    if (depth != 0) std::abort();
  }

  cv::TSourceLocation l;
  l.LineCell = text;
  l.Unit = text;
  (void)cv::BuildSourceLocationRecord(l);
  return 0;
}
