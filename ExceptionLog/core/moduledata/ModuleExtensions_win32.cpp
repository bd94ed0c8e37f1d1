// The CVEXT resource of a loaded module.
#include <windows.h>

#include "ExceptionLog/core/moduledata/ModuleExtensions.h"

namespace cv {

std::optional<bool> LoadModuleExtensions(std::uintptr_t module, TModuleExtensions& extensions, std::string& error) {
  HMODULE h = reinterpret_cast<HMODULE>(module);
  // Resource type 10 is the raw-data type; a module without a CVEXT resource gives nothing, and
  // the caller keeps the defaults.
  HRSRC r = FindResourceA(h, kExtensionsResourceName, MAKEINTRESOURCEA(10));
  if (r == nullptr) return std::nullopt;
  const DWORD size = SizeofResource(h, r);
  HGLOBAL g = LoadResource(h, r);
  const void* p = g != nullptr ? LockResource(g) : nullptr;
  if (p == nullptr) {
    error = "the resource cannot be loaded";
    return false;
  }
  // The view spans exactly SizeofResource bytes, so the text needs no terminator; the size and
  // format checks are left to ParseExtensionsText.
  return ParseExtensionsText(std::string_view(static_cast<const char*>(p), size), extensions, error);
}

}  // namespace cv
