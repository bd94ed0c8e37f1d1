// The build tool's options file: an INI text a person edits. Sections:
//   [Options]      one key per stored option, named as the option fields
//                  (LogOptions=0x30, SmtpHost=mail.example.com, FreezeActivate=1, ...)
//   [CustomTexts]  index=text (0 to 157)
//   [Filter]       one section per exception filter, in order: Active,
//                  ExceptionClassName, ExceptionMessage, HandlerType, DialogType,
//                  ActionType, TerminateAction
//   [Data]         LeakOptions, LeakOptions2 (the leak tracker's bytes), BuildTime
//                  (days since 1899-12-30; default: now)
//   [Symbols]      id=qualified function name (0=Application::HandleException)
//   [Extensions]   settings beside the options block, written as the CVEXT resource
//                  (MiniDump=none|small|heap); without the section no CVEXT is written
// Numbers are decimal or 0x hexadecimal; booleans 0/1/true/false; a text may be
// written in double quotes with \r \n \" \\ escapes. ";" and "#" start comments.
// Every error names the file, the line and the key.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "ExceptionLog/core/options/ModuleOptions.h"

namespace cvtool {

class EOptionsFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TDataSettings {
  std::uint8_t LeakOptions = 0;
  std::uint8_t LeakOptions2 = 0;
  std::optional<double> BuildTime;
  // id -> qualified function name; starts with the toolkit's two handlers.
  std::map<std::uint8_t, std::string> Symbols = {{0, "Application::HandleException"},
                                                 {1, "Application::ShowException"}};
  // The [Extensions] keys as written (each checked); HasExtensions: the section was there.
  bool HasExtensions = false;
  std::map<std::string, std::string> Extensions;
};

// Applies the text of an options file (fileName is used in messages only).
void ApplyOptionsText(const std::string& text, const std::string& fileName, cv::TCorvaneModuleOptions& options,
                      TDataSettings& data);
// Reads and applies a file; a file that cannot be read is an error too.
void ApplyOptionsFile(const std::string& fileName, cv::TCorvaneModuleOptions& options, TDataSettings& data);

}  // namespace cvtool
