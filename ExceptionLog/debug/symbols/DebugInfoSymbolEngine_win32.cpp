#include "ExceptionLog/debug/symbols/DebugInfoSymbolEngine.h"

#include <windows.h>
#include <dbghelp.h>

#include <cstring>

#include "ExceptionLog/base/FaultGuard.h"
#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/debug/symbols/DebugHelp.h"

namespace cv {

namespace {

class TDebugInfoSymbolEngine final : public TCVDebugInfoSource {
 public:
  using TCVDebugInfoSource::TCVDebugInfoSource;

  bool InitializeSource() override {
    const TDebugHelp& help = DebugHelp();
    valid_ = help.Initialize != nullptr && help.SetOptions != nullptr && help.LoadModule != nullptr &&
             help.FromAddr != nullptr && help.LineFromAddr != nullptr && help.ModuleInfo != nullptr;
    return valid_;
  }
  bool IsValid() const override { return valid_; }

  bool GetLocationInfo(std::uint32_t address, TDebugSourceLocation& location) const override {
    if (!valid_ || failed_) return false;
    std::lock_guard<std::mutex> lock(DebugHelpLock());
    // A fault inside the engine skips the frame, and the module is not asked again.
    bool found = false;
    if (!FaultGuarded([&] { found = Lookup(address, location); })) failed_ = true;
    return found;
  }

 private:
  // One lookup, under the engine's lock.
  bool Lookup(std::uint32_t address, TDebugSourceLocation& location) const {
    const TDebugHelp& help = DebugHelp();
    if (!DebugHelpReady(help) || !Load(help)) {
      failed_ = true;
      return false;
    }
    const HANDLE process = GetCurrentProcess();
    alignas(SYMBOL_INFO) char buffer[sizeof(SYMBOL_INFO) + 256] = {};
    auto* symbol = reinterpret_cast<SYMBOL_INFO*>(buffer);
    symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol->MaxNameLen = 255;
    DWORD64 displacement = 0;
    const bool named = help.FromAddr(process, address, &displacement, symbol) != FALSE;
    IMAGEHLP_LINE64 line{};
    line.SizeOfStruct = sizeof line;
    DWORD lineDisplacement = 0;
    const bool lined = help.LineFromAddr(process, address, &lineDisplacement, &line) != FALSE;
    if (!checked_) {
      // After the first lookup the engine has read what it can of the module: without
      // debug information (nothing, or its export table only) it is not asked again.
      checked_ = true;
      IMAGEHLP_MODULE64 info{};
      info.SizeOfStruct = sizeof info;
      if (!help.ModuleInfo(process, Module().Handle, &info) || info.SymType == SymNone ||
          info.SymType == SymExport || info.SymType == SymDeferred) {
        failed_ = true;
        return false;
      }
    }
    // Only a known line counts: a name alone is left to the export fallback.
    if (!lined) return false;
    TFound found;
    if (named) found.ProcName.assign(symbol->Name, strnlen(symbol->Name, 255));
    {
      found.Line = static_cast<std::int32_t>(line.LineNumber);
      found.SourceName = line.FileName != nullptr ? line.FileName : "";
      found.UnitName = found.SourceName;
      IMAGEHLP_LINE64 start{};
      start.SizeOfStruct = sizeof start;
      if (named && help.LineFromAddr(process, symbol->Address, &lineDisplacement, &start))
        found.LineAtProcStart = static_cast<std::int32_t>(start.LineNumber);
    }
    if (found.UnitName.empty()) found.UnitName = std::string(FileNameOf(Module().FileName));
    return Fill(address, std::move(found), location);
  }

  // Loads the module's symbols into the engine (deferred: read at the first lookup).
  bool Load(const TDebugHelp& help) const {
    if (loaded_) return true;
    SetLastError(ERROR_SUCCESS);
    const DWORD64 base = help.LoadModule(GetCurrentProcess(), nullptr, Module().FileName.c_str(), nullptr,
                                         Module().Handle, 0, nullptr, 0);
    // 0 with no error: the engine has the module already.
    loaded_ = base != 0 || GetLastError() == ERROR_SUCCESS;
    return loaded_;
  }

  bool valid_ = false;
  mutable bool loaded_ = false, checked_ = false, failed_ = false;
};

}  // namespace

std::unique_ptr<TCVDebugInfoSource> CreateSymbolEngineSource(TDebugModule module) {
  auto source = std::make_unique<TDebugInfoSymbolEngine>(std::move(module));
  if (!source->InitializeSource()) return nullptr;
  return source;
}

}  // namespace cv
