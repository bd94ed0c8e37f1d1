// The paper lists of the Format tester, apart from the window: the table of
// Lumetta paper-format tags by Windows paper id, the field helpers that read it,
// the line forms of a paper name and of a paper tag, and the listing of a
// driver's papers through a small capability-query interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Field n (from 1) is the Lumetta tag of the Windows paper id n (DMPAPER_ numbering).
extern const std::string_view PaperFormats;

// The number of separators in Text plus 1; an empty text gives 1.
int FieldCount(std::string_view Text, char Separator);

// The Index-th field (from 1) of Text; empty when Index is below 1, Text is empty
// or Text has fewer fields.
std::string FieldAt(int Index, std::string_view Text, char Separator);

// The size of one paper name slot the driver fills.
inline constexpr std::size_t PaperNameSize = 64;

// A name slot as a line: its characters up to the first zero byte, or all 64
// when it has none.
std::string PaperNameLine(const char* Slot);

// A paper id as a line of Lumetta tags: "<FORMAT=" tag ">", the user-defined
// size 256 as "<FORMAT=CUSTOM,xxx,yyy>", an id beyond the table as
// "*** Unsupported (" id ") ***".
std::string PaperTagLine(std::uint16_t Id);

// The capability numbers of the printing interface that the listing asks for.
inline constexpr std::uint16_t CapPapers = 2;       // DC_PAPERS: 16-bit ids
inline constexpr std::uint16_t CapPaperNames = 16;  // DC_PAPERNAMES: 64-byte names

// A printer driver's capability query, as DeviceCapabilitiesA answers it: with no
// output buffer the count of items, otherwise the items written to Output; 0 or
// a negative value when the driver has none or fails.
class PaperCapabilities {
 public:
  virtual ~PaperCapabilities() = default;
  virtual std::int32_t Query(std::uint16_t Capability, void* Output) = 0;
};

struct PaperListing {
  std::vector<std::string> Names;  // one line per paper, in the driver's order
  std::vector<std::string> Tags;   // line i belongs to Names[i]
};

// Asks the driver for its papers. No value when it reports none or fails.
// The id buffer is sized for the larger of the name count and the driver's own id
// count (a driver that has more ids than names writes them all); there is one tag
// line per name, and a name without an id gets the line of id 0.
std::optional<PaperListing> ListPapers(PaperCapabilities& Driver);
