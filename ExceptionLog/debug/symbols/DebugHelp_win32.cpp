/*
 * Loads dbghelp.dll on first use into a heap object that is never freed, and hands out one
 * process-wide mutex made the same way. DebugHelpReady sets the engine's options and initialises
 * it at most once, remembering whether that worked.
 */
#include "ExceptionLog/debug/symbols/DebugHelp.h"

#include <string>

namespace cv {

namespace {

TDebugHelp* LoadDebugHelp() {
  auto* help = new TDebugHelp();
  // From the system folder only: a dbghelp.dll beside the program or in the current
  // folder is never what gets loaded.
  char folder[MAX_PATH] = {};
  const UINT n = GetSystemDirectoryA(folder, MAX_PATH);
  // The call returns the size it needs when the buffer is too small, so n >= MAX_PATH means a cut
  // path; every entry point then stays null.
  if (n == 0 || n >= MAX_PATH) return help;
  const std::string path = std::string(folder, n) + "\\dbghelp.dll";
  help->Library = LoadLibraryA(path.c_str());
  if (help->Library == nullptr) return help;
  // An export that is missing leaves its member null.
  const auto get = [help](auto& entry, const char* name) {
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(
        reinterpret_cast<void*>(GetProcAddress(help->Library, name)));
  };
  get(help->WriteDump, "MiniDumpWriteDump");
  get(help->Initialize, "SymInitialize");
  get(help->SetOptions, "SymSetOptions");
  get(help->LoadModule, "SymLoadModuleEx");
  get(help->FromAddr, "SymFromAddr");
  get(help->LineFromAddr, "SymGetLineFromAddr64");
  get(help->ModuleInfo, "SymGetModuleInfo64");
  return help;
}

}  // namespace

const TDebugHelp& DebugHelp() {
  static TDebugHelp& help = *LoadDebugHelp();
  return help;
}

std::mutex& DebugHelpLock() {
  static std::mutex& lock = *new std::mutex();
  return lock;
}

bool DebugHelpReady(const TDebugHelp& help) {
  static int state = 0;  // 0 not tried, 1 ready, 2 failed; under DebugHelpLock
  if (state == 0) {
    if (help.Initialize == nullptr || help.SetOptions == nullptr) return false;
    help.SetOptions(SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES | SYMOPT_UNDNAME | SYMOPT_FAIL_CRITICAL_ERRORS |
                    SYMOPT_NO_PROMPTS);
    // FALSE reads no module now; deferred loading waits for each module's first lookup.
    state = help.Initialize(GetCurrentProcess(), nullptr, FALSE) ? 1 : 2;
  }
  return state == 1;
}

}  // namespace cv
