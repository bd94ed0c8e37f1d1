// Debug-information sources: objects that turn a code address of one module into a
// unit, procedure, line and source file from debug data that is not the library's own
// (a linker map, TD32 data, a JCL debug block). Each reads its data once, when it is
// created, and keeps it for as long as the module record keeps the source.
//
// A source reaches its module only through TDebugModule, so the sources and their
// readers are portable; filling that record for a loaded module is the one Win32 part
// (DebugModuleFromHandle, ModuleList_win32.cpp). A C++ constructor cannot call the derived class's
// InitializeSource, so sources are made by CreateDebugInfoSource
// (DebugSourceFactory.h), which constructs and then initialises them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ExceptionLog/base/MemoryReader.h"
#include "ExceptionLog/base/PeHeaders.h"

namespace cv {

// What a source may ask of its module.
struct TDebugModule {
  std::uint32_t Handle = 0;  // load address
  std::string FileName;      // full path of the module file
  // The mapped image, readable from Handle on; may be empty (no image to read).
  std::shared_ptr<const IMemoryReader> Image;
  // Reads a whole file (a debug file beside the module); false when it cannot.
  std::function<bool(const std::string& fileName, std::string& contents)> LoadFile;
};

// A file loader over the platform's file services (TPlatform::ReadWholeFile).
std::function<bool(const std::string&, std::string&)> PlatformFileLoader();

class TCVDebugInfoSource;

// What a source answers for one address.
struct TDebugSourceLocation {
  std::uint32_t Address = 0;
  std::string UnitName;
  std::string ProcName;
  std::int32_t LineOffset = 0;  // lines from the procedure's first line; never negative
  std::int32_t Line = 0;        // 0 when unknown
  std::string SourceName;
  const TCVDebugInfoSource* Source = nullptr;
};

// The kinds, in the order a module tries them.
enum class TDebugSourceKind : std::uint8_t { Map, TD32, Jedy };

class TCVDebugInfoSource {
 public:
  explicit TCVDebugInfoSource(TDebugModule module) : module_(std::move(module)) {}
  virtual ~TCVDebugInfoSource() = default;
  TCVDebugInfoSource(const TCVDebugInfoSource&) = delete;
  TCVDebugInfoSource& operator=(const TCVDebugInfoSource&) = delete;

  // Opens the data; true when it was found and passed the format's checks.
  virtual bool InitializeSource() = 0;
  // The offset into the code section, which starts 4096 bytes into every module
  // these formats describe.
  virtual std::uint32_t VAToOffset(std::uint32_t address) const { return address - module_.Handle - 4096; }
  virtual bool IsValid() const = 0;
  // Fills location for address; true when the address lies in a unit of the data.
  virtual bool GetLocationInfo(std::uint32_t address, TDebugSourceLocation& location) const = 0;

  const TDebugModule& Module() const { return module_; }

 protected:
  // The module's file name with another extension (".map", ".jdbg", ".tds").
  std::string SiblingFile(std::string_view extension) const;
  // Reads a file through the module's loader; false when there is none or it fails.
  bool LoadFile(const std::string& fileName, std::string& contents) const;
  // Reads the module's image by RVA (offsets from Handle); nothing past the readable
  // memory. Empty when the module has no image reader.
  TPeByteReader ImageReader() const;
  // Copies size bytes of the image from rva; false (out empty) when they are not all
  // readable, which is checked before anything is allocated.
  bool ReadImage(std::uint32_t rva, std::uint32_t size, std::string& out) const;
  // The section of the image named name (compared on its 8 characters).
  bool FindImageSection(std::string_view name, TPeSection& section) const;

  // What a reader found for one offset; a line of 0 is unknown.
  struct TFound {
    std::string UnitName;
    std::string ProcName;
    std::int32_t Line = 0;
    std::int32_t LineAtProcStart = 0;
    std::string SourceName;
  };
  // Fills the record as every source does; true when the unit name is not empty.
  bool Fill(std::uint32_t address, TFound found, TDebugSourceLocation& location) const;

  // Asks a reader for the unit, the procedure with its offset, the line there and at
  // the procedure's start, and the source file of the address's code offset.
  template <class Reader>
  bool Locate(const Reader& reader, std::uint32_t address, TDebugSourceLocation& location) const {
    const std::uint32_t offset = VAToOffset(address);
    TFound f;
    f.UnitName = reader.ModuleNameFromAddr(offset);
    std::uint32_t procOffset = 0;
    f.ProcName = reader.ProcNameFromAddr(offset, procOffset);
    f.Line = reader.LineNumberFromAddr(offset);
    if (!f.ProcName.empty()) f.LineAtProcStart = reader.LineNumberFromAddr(offset - procOffset);
    f.SourceName = reader.SourceNameFromAddr(offset);
    return Fill(address, std::move(f), location);
  }

 private:
  TDebugModule module_;
};

}  // namespace cv
