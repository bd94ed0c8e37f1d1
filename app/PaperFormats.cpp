/*
 * Turns a printer driver's paper list into two parallel sets of text lines. ListPapers asks the
 * driver twice for each capability, once for a count and once to fill a buffer. Each fixed-size
 * name slot becomes a line through PaperNameLine, and each 16-bit id becomes a tag line through
 * PaperTagLine. A tag line looks up its id as a field of the comma-separated PaperFormats table,
 * with FieldCount for the range check and FieldAt for the lookup.
 */
#include "app/PaperFormats.h"

#include <cstdint>
#include <cstring>
#include <new>

const std::string_view PaperFormats =
    "LETTER,LETTERSMALL,TABLOID,LEDGER,LEGAL,STATEMENT,EXECUTIVE,A3,A4,A4SMALL,A5,B4,B5,FOLIO,QUARTO,10X14,11X17,"
    "NOTE,ENV_9,ENV_10,ENV_11,ENV_12,ENV_14,CSHEET,DSHEET,ESHEET,ENV_DL,ENV_C5,ENV_C3,ENV_C4,ENV_C6,ENV_C65,ENV_B4,"
    "ENV_B5,ENV_B6,ENV_ITALY,ENV_MONARCH,ENV_PERSONAL,FANFOLD_US,FANFOLD_STD_GERMAN,FANFOLD_LGL_GERMAN,ISO_B4,"
    "JAPANESE_POSTCARD,X11,10X11,15X11,ENV_INVITE,RESERVED_48,RESERVED_49,LETTER_EXTRA,LEGAL_EXTRA,TABLOID_EXTRA,"
    "A4_EXTRA,LETTER_TRANSVERSE,A4_TRANSVERSE,LETTER_EXTRA_TRANSVERSE,A_PLUS,B_PLUS,LETTER_PLUS,A4_PLUS,"
    "A5_TRANSVERSE,B5_TRANSVERSE,A3_EXTRA,A5_EXTRA,B5_EXTRA,A2,A3_TRANSVERSE,A3_EXTRA_TRANSVERSE,CUSTOM";

int FieldCount(std::string_view Text, char Separator) {
  int count = 1;
  for (char c : Text)
    if (c == Separator) ++count;
  return count;
}

// Example: FieldAt(2, "A,B,C", ',') skips one separator, starts at offset 2 and returns "B";
// FieldAt(4, "A,B,C", ',') finds no third separator and returns empty.
std::string FieldAt(int Index, std::string_view Text, char Separator) {
  if (Index < 1 || Text.empty()) return {};
  std::size_t start = 0;
  for (int seen = 1; seen < Index; ++seen) {
    std::size_t sep = Text.find(Separator, start);
    if (sep == std::string_view::npos) return {};
    start = sep + 1;
  }
  std::string_view rest = Text.substr(start);
  return std::string(rest.substr(0, rest.find(Separator)));
}

std::string PaperNameLine(const char* Slot) {
  const void* zero = std::memchr(Slot, 0, PaperNameSize);
  const std::size_t n = zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - Slot) : PaperNameSize;
  return std::string(Slot, n);
}

std::string PaperTagLine(std::uint16_t Id) {
  if (Id == 256) return "<FORMAT=CUSTOM,xxx,yyy>";
  // Checked before FieldAt so that an id past the table's last field gets the unsupported line
  // instead of an empty tag.
  if (Id > FieldCount(PaperFormats, ',')) return "*** Unsupported (" + std::to_string(Id) + ") ***";
  return "<FORMAT=" + FieldAt(Id, PaperFormats, ',') + ">";
}

std::optional<PaperListing> ListPapers(PaperCapabilities& Driver) {
  const std::int32_t count = Driver.Query(CapPaperNames, nullptr);
  if (count <= 0) return std::nullopt;
  const std::size_t n = static_cast<std::size_t>(count);
  // A count from a broken driver must not wrap the size on a 32-bit system.
  if (n > SIZE_MAX / PaperNameSize) throw std::bad_alloc();

  std::vector<char> names(n * PaperNameSize, '\0');
  // The buffer is zero-filled beforehand, so a slot the driver leaves unwritten becomes an empty
  // line.
  Driver.Query(CapPaperNames, names.data());

  const std::int32_t id_count = Driver.Query(CapPapers, nullptr);
  // When the driver reports more ids than names, the buffer takes all of them so that the fill has
  // room; the loop below still reads only the first n.
  const std::size_t ids_size = id_count > count ? static_cast<std::size_t>(id_count) : n;
  std::vector<std::uint16_t> ids(ids_size, 0);
  Driver.Query(CapPapers, ids.data());

  PaperListing listing;
  listing.Names.reserve(n);
  listing.Tags.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    listing.Names.push_back(PaperNameLine(&names[i * PaperNameSize]));
    listing.Tags.push_back(PaperTagLine(ids[i]));
  }
  return listing;
}
