// The operating-system services the options need, behind plain functions so the
// options stay portable. The target build implements them with Win32
// (ModuleOptions_win32.cpp); the host build with the C library
// (ModuleOptions_portable.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cv {

// Expands %NAME% process environment variables; unknown names stay as written.
std::string ExpandEnvironment(std::string_view text);

// The computer's name as the system reports it (empty when unknown).
std::string ComputerName();

// File name of the module that contains this library (the running module).
std::string RunningModuleFileName();

// True when a module file name denotes the running module (file names are compared
// without regard to ASCII case).
bool IsRunningModule(std::string_view moduleFileName);

// Whole-file helpers: read a file opened for reading with others allowed to read
// but not write; create or truncate and write a file. Both throw EFileError.
std::string ReadWholeFile(const std::string& fileName);
void WriteWholeFile(const std::string& fileName, std::string_view data);

// ---- the shared "MODULE" block ----
//
// A named memory mapping backed by the paging file, named by the process id (8
// upper-case hexadecimal digits), the module handle (8 hexadecimal digits) and
// "MODULE". It holds a u32 size and then that many bytes: a single 0 when nothing
// was published, or 1 followed by the options block.

std::string ModuleBlockName(std::uint32_t processId, std::uint32_t moduleHandle);

// Replaces the running module's block with payload (a previous block of this
// process is closed). False when the system refused.
bool PublishModuleBlock(std::string_view payload);

// Reads the block of a module of this process (by module handle); nothing when no
// such block exists or its size field does not fit the mapping.
std::optional<std::string> ReadModuleBlock(std::uint32_t moduleHandle);

// The running module's handle as the block name uses it.
std::uint32_t RunningModuleHandle();

}  // namespace cv
