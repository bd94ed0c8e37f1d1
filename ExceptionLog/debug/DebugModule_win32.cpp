// The record a debug source reads a loaded module through: its file name from the
// system, this process's memory (behind the readability test) as the image, and the
// platform's file reading for the debug files beside it.
#include <windows.h>

#include "ExceptionLog/debug/DebugSource.h"

namespace cv {

std::string LoadedModuleFileName(std::uint32_t handle) {
  char buf[MAX_PATH + 1] = {};
  const DWORD n = GetModuleFileNameA(reinterpret_cast<HMODULE>(static_cast<std::uintptr_t>(handle)), buf, MAX_PATH);
  std::string name(buf, n < MAX_PATH ? n : MAX_PATH);
  // A native-path prefix ("\\??\\C:\\...") stands before the drive's colon.
  const std::size_t colon = name.find(':');
  if (name.rfind("\\??\\", 0) == 0 && colon != std::string::npos && colon >= 1) name.erase(0, colon - 1);
  return name;
}

TCVDebugModule DebugModuleFromHandle(std::uint32_t handle) {
  TCVDebugModule m;
  m.Handle = handle;
  m.FileName = LoadedModuleFileName(handle);
  m.Image = std::make_shared<TProcessMemoryReader>();
  m.LoadFile = PlatformFileLoader();
  return m;
}

}  // namespace cv
