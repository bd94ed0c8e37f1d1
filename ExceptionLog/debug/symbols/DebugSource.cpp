/*
 * These are helpers shared by debug-information sources. They load files through the module's
 * loader and read the loaded image at the module's base plus an offset, turning exceptions and
 * out-of-range addresses into false. They also find PE sections and copy a TFound into a
 * TDebugSourceLocation.
 */
#include "ExceptionLog/debug/symbols/DebugSource.h"

#include <vector>

#include "ExceptionLog/base/Platform.h"
#include "ExceptionLog/base/Text.h"

namespace cv {

std::function<bool(const std::string&, std::string&)> PlatformFileLoader() {
  return [](const std::string& fileName, std::string& contents) {
    try {
      contents = SystemPlatform().ReadWholeFile(fileName);
      return true;
    } catch (const std::exception&) {
      contents.clear();
      return false;
    }
  };
}

std::string TCVDebugInfoSource::SiblingFile(std::string_view extension) const {
  // An empty result makes LoadFile return false at once.
  if (module_.FileName.empty()) return {};
  return std::string(WithoutExtension(module_.FileName)) + std::string(extension);
}

bool TCVDebugInfoSource::LoadFile(const std::string& fileName, std::string& contents) const {
  contents.clear();
  // A loader exception becomes false with cleared contents. A loader that returns false itself may
  // leave its contents as they are.
  if (fileName.empty() || !module_.LoadFile) return false;
  try {
    return module_.LoadFile(fileName, contents);
  } catch (const std::exception&) {
    contents.clear();
    return false;
  }
}

TPeByteReader TCVDebugInfoSource::ImageReader() const {
  if (!module_.Image) return {};
  // The reader captures this, so it must not outlive the source. For example, a Handle of 0x400000
  // and an offset of 0x1000 read at 0x401000. Sums beyond 32 bits are rejected.
  return [this](std::uint32_t offset, void* out, std::size_t n) {
    const std::uint64_t at = std::uint64_t(module_.Handle) + offset;
    if (at > 0xFFFFFFFFu || n > 0xFFFFFFFFu) return false;
    return module_.Image->Read(static_cast<std::uint32_t>(at), out, static_cast<std::uint32_t>(n));
  };
}

bool TCVDebugInfoSource::ReadImage(std::uint32_t rva, std::uint32_t size, std::string& out) const {
  out.clear();
  const std::uint64_t at = std::uint64_t(module_.Handle) + rva;
  // A range ending exactly at 2^32 is still accepted.
  if (!module_.Image || at + size > 0x100000000ull) return false;
  const auto address = static_cast<std::uint32_t>(at);
  // Readability is checked before the buffer is sized, so an unreadable range allocates nothing.
  if (!module_.Image->IsReadable(address, size)) return false;
  out.resize(size);
  if (!module_.Image->Read(address, out.data(), size)) {
    out.clear();
    return false;
  }
  return true;
}

bool TCVDebugInfoSource::FindImageSection(std::string_view name, TPeSection& section) const {
  const TPeByteReader read = ImageReader();
  if (!read) return false;
  TPeHeaders headers;
  std::string error;
  std::vector<TPeSection> sections;
  if (!ReadPeHeaders(read, headers, error) || !ReadPeSections(read, headers, sections)) return false;
  // Only the first 8 characters are compared, the most a PE section name holds. The first section
  // that matches wins.
  const std::string_view wanted = name.substr(0, 8);
  for (const TPeSection& s : sections) {
    if (s.Name == wanted) {
      section = s;
      return true;
    }
  }
  return false;
}

bool TCVDebugInfoSource::Fill(std::uint32_t address, TFound found, TDebugSourceLocation& location) const {
  location.Address = address;
  location.UnitName = std::move(found.UnitName);
  location.ProcName = std::move(found.ProcName);
  location.Line = found.Line;
  location.SourceName = std::move(found.SourceName);
  location.Source = this;
  // Lines from the procedure's first line; unknown when either line is.
  location.LineOffset = 0;
  if (found.Line > 0 && found.LineAtProcStart > 0 && found.Line > found.LineAtProcStart)
    location.LineOffset = found.Line - found.LineAtProcStart;
  // A location without a unit name counts as not found, even though the other fields are already
  // filled.
  return !location.UnitName.empty();
}

}  // namespace cv
