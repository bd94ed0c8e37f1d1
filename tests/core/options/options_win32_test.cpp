// The options' Win32 services against the real system: the "MODULE" block read back
// through OpenFileMapping under its documented name, the computer name, the running
// module, environment expansion and the share mode of LoadFromFile.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ExceptionLog/core/options/ModuleOptions.h"
#include "ExceptionLog/base/Platform.h"

namespace {

// Opens the mapping by name, reads the first four bytes of the view as the payload length in host
// byte order, and copies that many bytes after them. A failed open or map returns "<no mapping>"
// or "<no view>", so the test's comparison fails instead of the test crashing.
std::string ReadBlockByName(const std::string& name) {
  HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
  if (mapping == nullptr) return "<no mapping>";
  const auto* view = static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
  std::string result = "<no view>";
  if (view != nullptr) {
    std::uint32_t size = 0;
    std::memcpy(&size, view, 4);
    result.assign(view + 4, size);
    UnmapViewOfFile(view);
  }
  CloseHandle(mapping);
  return result;
}

TEST(OptionsWin32, PublishedBlockHasTheDocumentedNameAndLayout) {
  char name[32];
  // The expected name is the process id and the running module's handle, each as eight upper-case
  // hex digits, then "MODULE". For example, pid 0x1A2C with handle 0x00400000 gives
  // "00001A2C00400000MODULE", which is 22 characters plus the terminator in the 32-byte buffer.
  std::snprintf(name, sizeof name, "%08X%08XMODULE", static_cast<unsigned>(GetCurrentProcessId()),
                static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(GetModuleHandleA(nullptr))));
  EXPECT_EQ(cv::ModuleBlockName(GetCurrentProcessId(), cv::SystemPlatform().RunningModuleHandle()), name);

  cv::TCorvaneModuleOptionsEx o(cv::SystemPlatform().RunningModuleFileName(), true);
  o.SetEmailSubject("published through the paging file");
  const std::string block = ReadBlockByName(name);
  ASSERT_GT(block.size(), 1u);
  // The payload starts with the byte 1, and the rest is exactly the serialized options.
  EXPECT_EQ(block[0], 1);
  EXPECT_EQ(block.substr(1), o.SaveToString());

  // Replaced by a smaller one, then by the start-up byte.
  o.SetHtmlTemplate("");
  // The setter republishes under the same name. The shorter text comes back alone, so the length
  // prefix, not the view size, bounds what is read.
  EXPECT_EQ(ReadBlockByName(name).substr(1), o.SaveToString());
  // Publishing a single zero byte replaces the whole payload, and no options follow it.
  ASSERT_TRUE(cv::SystemPlatform().PublishModuleBlock(std::string(1, '\0')));
  EXPECT_EQ(ReadBlockByName(name), std::string(1, '\0'));
}

TEST(OptionsWin32, ComputerAndModuleNamesComeFromTheSystem) {
  char computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
  // GetComputerNameA takes the capacity in characters, which here equals bytes. On success it
  // rewrites size to the name's length, and the zero-filled buffer stays terminated.
  DWORD size = sizeof computer;
  ASSERT_TRUE(GetComputerNameA(computer, &size));
  EXPECT_EQ(cv::SystemPlatform().ComputerName(), computer);

  char module[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, module, MAX_PATH);
  EXPECT_EQ(cv::SystemPlatform().RunningModuleFileName(), module);
  std::string upper = module;
  // Only ASCII letters are upper-cased. The module check must ignore case, but it must still
  // reject a path with one extra character.
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  EXPECT_TRUE(cv::SystemPlatform().IsRunningModule(upper));
  EXPECT_FALSE(cv::SystemPlatform().IsRunningModule(upper + "x"));

  cv::TCorvaneModuleOptions o(module);
  o.SetLogOptions(static_cast<std::uint8_t>(1u << cv::LogOption::ComputerNameInFileName));
  std::string expected = module;
  // The expected log name is the module path up to its last dot, then "_", the file-name-safe
  // computer name and ".cvf". For example, C:\App\prog.exe on host PC1 gives C:\App\prog_PC1.cvf,
  // provided PC1 needs no changes.
  expected = expected.substr(0, expected.rfind('.')) + "_" + cv::FileNameSafeComputerName(computer) + ".cvf";
  EXPECT_EQ(o.LogFileName(), expected);
}

TEST(OptionsWin32, EnvironmentExpansionUsesTheProcessEnvironment) {
  ASSERT_TRUE(SetEnvironmentVariableA("_ExceptMsg", "Access violation"));
  cv::TCorvaneModuleOptions o;
  // Custom text is expanded from the process environment when it is read back. A set variable is
  // replaced, while an unset one stays as written, percent signs included.
  o.SetCustomText(26, "Message: %_ExceptMsg%%_LineBreak_unset%");
  EXPECT_EQ(o.GetCustomText(26), "Message: Access violation%_LineBreak_unset%");
  // The expansion is still complete when the result runs past 5000 characters.
  o.SetCustomText(26, std::string(5000, 'x') + "%_ExceptMsg%");
  EXPECT_EQ(o.GetCustomText(26), std::string(5000, 'x') + "Access violation");
}

TEST(OptionsWin32, LoadFromFileRefusesAFileOpenForWriting) {
  char dir[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, dir);
  const std::string name = std::string(dir) + "cv_options_share.bin";
  cv::TCorvaneModuleOptions o;
  o.SaveToFile(name);
  // The writer shares both read and write, so LoadFromFile throws EFileError only because of the
  // share mode it asks for itself. Once the writer is closed, the same load succeeds.
  HANDLE writer = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_THROW(o.LoadFromFile(name), cv::EFileError);
  CloseHandle(writer);
  EXPECT_NO_THROW(o.LoadFromFile(name));
  DeleteFileA(name.c_str());
}

}  // namespace
