// The platform side of the module data: the CVDATA resource of a loaded module, the
// appended form at the end of its file, and the options another module published.
#include <windows.h>

#include <exception>

#include "ExceptionLog/base/Bytes.h"
#include "ExceptionLog/core/moduledata/ModuleData.h"
#include "ExceptionLog/base/Platform.h"

namespace cv {

namespace {

// The resource bytes of a loaded module, or nothing.
std::optional<std::string_view> ResourceOf(std::uintptr_t module) {
  HMODULE h = reinterpret_cast<HMODULE>(module);
  HRSRC r = FindResourceA(h, "CVDATA", MAKEINTRESOURCEA(10));
  if (!r) return std::nullopt;
  const DWORD size = SizeofResource(h, r);
  HGLOBAL g = LoadResource(h, r);
  if (!g || size < 4) return std::nullopt;
  const void* p = LockResource(g);
  if (!p) return std::nullopt;
  return std::string_view(static_cast<const char*>(p), size);
}

std::string ModuleFileNameOf(std::uintptr_t module) {
  char buf[MAX_PATH * 2];
  const DWORD n = GetModuleFileNameA(reinterpret_cast<HMODULE>(module), buf, sizeof buf);
  return std::string(buf, n < sizeof buf ? n : 0);
}

// Reads the module file's appended data: `magicOnly` stops after checking that the
// file ends with a magic (then the result is an empty text). Nothing when the file
// does not end with a magic, or (for the data) when its length does not fit the file.
std::optional<std::string> AppendedOf(std::uintptr_t module, bool magicOnly = false) {
  const std::string name = ModuleFileNameOf(module);
  if (name.empty()) return std::nullopt;
  HANDLE f = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::string> result;
  LARGE_INTEGER size, at;
  char tail[8];
  DWORD got = 0;
  if (GetFileSizeEx(f, &size) && size.QuadPart >= 8) {
    at.QuadPart = size.QuadPart - 8;
    if (SetFilePointerEx(f, at, nullptr, FILE_BEGIN) && ReadFile(f, tail, 8, &got, nullptr) && got == 8 &&
        IsCVDataMagic(ReadLE32(tail + 4))) {
      const std::uint32_t len = ReadLE32(tail);
      if (magicOnly) {
        result = std::string();
      } else if (len <= size.QuadPart - 8 && len <= kMaxInflatedSize) {
        std::string data(len, '\0');
        at.QuadPart = size.QuadPart - 8 - len;
        if (SetFilePointerEx(f, at, nullptr, FILE_BEGIN) &&
            (len == 0 || (ReadFile(f, data.data(), len, &got, nullptr) && got == len))) {
          result = std::move(data);
        }
      }
    }
  }
  CloseHandle(f);
  return result;
}

std::uintptr_t MainModule() { return reinterpret_cast<std::uintptr_t>(GetModuleHandleA(nullptr)); }

}  // namespace

bool HasModuleData(std::uintptr_t module) {
  if (auto res = ResourceOf(module)) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(res->data());
    if (IsCVDataMagic(b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24))) return true;
  }
  return AppendedOf(module, true).has_value();
}

std::uint16_t ModuleDataVersion(std::uintptr_t module) {
  if (auto res = ResourceOf(module)) return ResourceDataVersion(*res);
  if (auto appended = AppendedOf(module); appended && appended->size() >= 2) {
    return NormalizedDataVersion(static_cast<std::uint16_t>(static_cast<std::uint8_t>((*appended)[0]) |
                                                     (static_cast<std::uint8_t>((*appended)[1]) << 8)));
  }
  return 0;
}

bool LoadModuleData(std::uintptr_t module, const TModuleDataRequest& request, TModuleData& data) {
  try {
    TModuleDataRequest req = request;
    if (req.ModuleFileName.empty()) req.ModuleFileName = ModuleFileNameOf(module);
    bool ok = false;
    if (auto res = ResourceOf(module)) {
      ok = ParseResourceData(*res, req, data);
    } else if (auto appended = AppendedOf(module)) {
      ok = ParseAppendedData(*appended, req, data);
    } else if (AppendedOf(module, true)) {
      data.Error = "the appended data's length does not fit the module file";
      return false;
    } else {
      data.Error = "the module carries no data";
      return false;
    }
    if (ok && !req.IsRunningModule && data.Options) {
      // Options the module changed at run time replace those of its resource.
      if (auto block = SystemPlatform().ReadModuleBlock(static_cast<std::uint32_t>(module))) {
        LoadPublishedOptions(*block, *data.Options);
      }
    }
    return ok;
  } catch (const std::exception& e) {
    data.Error = e.what();
  } catch (...) {
    data.Error = "unknown error";
  }
  data.HasDebugBlock = false;
  data.DebugBlock.clear();
  return false;
}

std::optional<std::uintptr_t> FindSymbol(std::uint8_t id) {
  const std::uintptr_t module = SystemPlatform().RunningModuleHandle();
  auto res = ResourceOf(module);
  if (!res) return std::nullopt;
  auto rec = FindSymbolRecord(*res, id);
  if (!rec) return std::nullopt;
  return module + rec->Offset;
}

std::optional<std::pair<std::uint8_t, std::uint8_t>> ReadLeakOptions() {
  const std::uintptr_t own = SystemPlatform().RunningModuleHandle();
  std::optional<std::pair<std::uint8_t, std::uint8_t>> bytes;
  if (auto res = ResourceOf(own)) bytes = ReadLeakBytes(*res);
  // A library whose own byte 15 is set follows the main program's settings.
  if (own != MainModule() && bytes && bytes->second != 0) {
    if (auto res = ResourceOf(MainModule())) bytes = ReadLeakBytes(*res);
  }
  return bytes;
}

}  // namespace cv
