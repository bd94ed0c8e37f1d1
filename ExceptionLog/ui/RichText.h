// The rich text of the detailed dialog's text pages (General, Assembler, CPU): the
// report's lines escaped, coloured line by line and wrapped in the document header
// the rich-edit control reads. Portable.
#pragma once

#include <string>
#include <string_view>

namespace cv {

enum class TRichPage { General, Assembler, Cpu };

struct TRichFont {
  int Charset = 0;            // the character set of the user's code page
  std::string Face = "Lucida Console";
  int BaseSize = 8;           // points
  int DumpTabTwips = 0;       // CPU page: the tab stop of the stack/memory heading
};

// One line of plain text as rich text: "\" "{" "}" escaped, bytes 0x80-0xFF and
// control characters as \'hh, so every byte reads back as it was.
std::string EscapeRichText(std::string_view line);

// The whole document for a page's text (lines broken by CR LF).
std::string BuildPageRichText(TRichPage page, std::string_view text, const TRichFont& font);

}  // namespace cv
