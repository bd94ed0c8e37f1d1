// Test support: a module record for sources under test. Debug files come from a
// table in memory (the Wine test reads real files beside a real DLL); the image, when
// given, is bytes at the module's handle.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ExceptionLog/base/MemoryReader.h"
#include "ExceptionLog/debug/symbols/DebugSource.h"

namespace cvtest {

constexpr std::uint32_t kTestHandle = 0x10000000;
constexpr std::uint32_t kCodeStart = kTestHandle + 0x1000;

inline cv::TDebugModule TestModule(std::map<std::string, std::string> files,
                                     std::vector<std::uint8_t> image = {}) {
  cv::TDebugModule m;
  m.Handle = kTestHandle;
  m.FileName = "C:\\Program Files\\Sample\\sample.dll";
  if (!image.empty()) m.Image = std::make_shared<cv::TBufferMemoryReader>(kTestHandle, std::move(image));
  auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(files));
  m.LoadFile = [shared](const std::string& name, std::string& contents) {
    const auto it = shared->find(name);
    if (it == shared->end()) return false;
    contents = it->second;
    return true;
  };
  return m;
}

// The bytes of an annotated hex file: pairs of hexadecimal digits, "#" starts a comment.
std::string ReadHexFixture(const std::string& path);

// A minimal PE32 image (as mapped: RVA = offset) with the given sections after the
// headers, the first at 0x1000, each next at the page after the one before; debugDirectoryRva/Size fill data directory 6.
struct TImageSection {
  std::string Name;
  std::string Data;
};
std::vector<std::uint8_t> BuildImage(const std::vector<TImageSection>& sections, std::uint32_t debugDirectoryRva = 0,
                                     std::uint32_t debugDirectorySize = 0);

}  // namespace cvtest
