// The data a module carries for the library: the CVDATA resource (RT_RCDATA) or the
// same data appended to the module file. It holds the module's options block, the
// password check of its debug information, the debug block itself and a table that
// locates runtime and toolkit routines inside the module.
//
// Resource layout (little-endian):
//   u32 magic, u16 version, f64 build time, [from 6000: u8 leak options, u8 leak options 2],
//   u32 N, N bytes of 9-byte symbol records (u8 id, u32 offset, u32 size),
//   u32 C, C bytes: zlib stream of the options block,
//   u32 password check (the magic enciphered under the debug password),
//   to the end: zlib stream of u32 S + S bytes of debug information.
// Appended form: u16 version, f64 build time, options block, u32 S, S bytes of debug
// information, then u32 L (the length of all that) and u32 magic at the end of the file.
//
// The parsing here is portable; the Win32 side (module resources, module files, the
// shared "MODULE" block) is in ModuleData_win32.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ExceptionLog/base/DataVersion.h"
#include "ExceptionLog/core/options/ModuleOptions.h"

namespace cv {

constexpr std::uint32_t kCVDataMagic = 0x100FAB10u;
constexpr std::uint32_t kCVDataMagicOld = 0x000FAB10u;  // accepted too
// Inflated blocks larger than this are refused (a corrupt stream must not exhaust memory).
constexpr std::size_t kMaxInflatedSize = 256u << 20;

inline bool IsCVDataMagic(std::uint32_t v) { return v == kCVDataMagic || v == kCVDataMagicOld; }

// Ids of the symbol table.
namespace SymbolId {
constexpr std::uint8_t HandleException = 0;    // Application::HandleException
constexpr std::uint8_t ShowException = 1;      // Application::ShowException
constexpr std::uint8_t WebHandler1 = 4, WebHandler2 = 5, WebControllerCreate = 6,
                       WebShowMessage = 7, WebResponse = 8, ServiceLogMessage = 9,
                       NetThreadException = 10;
constexpr std::uint8_t ClassesInit = 11, ClassesDone = 12, SysUtilsInit = 14, SysUtilsDone = 15;
constexpr std::uint8_t OwnFinal1 = 16, OwnFinal2 = 17, Carried18 = 18, OwnFinal3 = 19;
}  // namespace SymbolId

struct TSymbolRecord {
  std::uint8_t Id = 0;
  std::uint32_t Offset = 0;  // from the module's load address
  std::uint32_t Size = 0;
};

// ---- writing (the build tool, tests) -----------------------------------------------

struct TModuleDataContent {
  std::uint32_t Magic = kCVDataMagic;
  std::uint16_t Version = kDataVersion;
  double BuildTime = 0;  // days since 1899-12-30
  std::uint8_t LeakOptions = 0, LeakOptions2 = 0;
  std::vector<TSymbolRecord> Symbols;
  std::string OptionsBlock;
  std::string DebugInfo;  // the debug block (see ExceptionLog/debug/symbols/DebugBlock.h)
  std::string Password;   // the names of DebugInfo are enciphered under it
};

// The resource bytes, blocks compressed at level 9. Throws std::runtime_error when
// compression fails.
std::string BuildResourceData(const TModuleDataContent& content);
// The appended form's data (without the trailing length and magic).
std::string BuildAppendedData(const TModuleDataContent& content);

// ---- reading -----------------------------------------------------------------------

// What the library keeps per module from its data (part of the module record).
struct TModuleData {
  std::uint16_t DataVersion = 0;  // 600..602 stored as 6000..6002
  double BuildTime = 0;
  std::uint8_t LeakOptions[2] = {0, 0};
  std::unique_ptr<TCorvaneModuleOptions> Options;  // created by the load
  bool HasDebugBlock = false;
  std::string DebugBlock;  // the debug information (after its u32 size)
  std::string Password;
  bool PasswordOk = true;
  bool Appended = false;   // read from the appended form
  std::string Error;       // why a load failed
};

struct TModuleDataRequest {
  std::string ModuleFileName;
  bool IsRunningModule = true;
  bool LightMode = false;  // options only, no debug information, no password asked
  // The password-request event; empty text when not set.
  std::function<std::string()> AskPassword;
  // The extended event, asked once more for another module when the check failed.
  std::function<std::string()> AskPasswordAgain;
};

// Parses a resource. False (with data.Error set) on a wrong magic, a version above
// 6004, a block that does not inflate, or lengths that point past the end.
bool ParseResourceData(std::string_view resource, const TModuleDataRequest& request, TModuleData& data);
// Parses the appended form's data (the bytes before the trailing length and magic).
bool ParseAppendedData(std::string_view appended, const TModuleDataRequest& request, TModuleData& data);
// The data of the appended form inside a whole file's tail: the bytes before its
// trailing length and magic, or nothing when the file does not end with a magic.
std::optional<std::string_view> AppendedDataOf(std::string_view fileBytes);

// The version of the resource (mapped); 0 when the magic is wrong.
std::uint16_t ResourceDataVersion(std::string_view resource);
// The first record of `id` in the resource's symbol table.
std::optional<TSymbolRecord> FindSymbolRecord(std::string_view resource, std::uint8_t id);
// The two leak bytes for the leak tracker: nothing below version 6000 or on a bad magic.
std::optional<std::pair<std::uint8_t, std::uint8_t>> ReadLeakBytes(std::string_view resource);

// Loads a published "MODULE" block (byte 1 then the options block) into options; false
// when it holds the single byte 0 (nothing published) or is malformed.
bool LoadPublishedOptions(std::string_view block, TCorvaneModuleOptions& options);

// ---- the platform side (target build) -----------------------------------------------

// A module of this process by its load address.
bool HasModuleData(std::uintptr_t module);
std::uint16_t ModuleDataVersion(std::uintptr_t module);
// Fills `data` for the module; for a module other than the running one, options it
// published at run time replace those of its resource.
bool LoadModuleData(std::uintptr_t module, const TModuleDataRequest& request, TModuleData& data);
// The address of the routine with `id` in the running module's symbol table.
std::optional<std::uintptr_t> FindSymbol(std::uint8_t id);
// The leak tracker's two bytes (byte 14: bit 0 switches tracking on; byte 15: options),
// read before anything else of the library runs.
std::optional<std::pair<std::uint8_t, std::uint8_t>> ReadLeakOptions();

}  // namespace cv
