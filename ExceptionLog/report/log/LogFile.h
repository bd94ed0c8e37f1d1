// The log file: the stored bug reports of many runs, oldest first, each ending with
// four line breaks. TLogFile loads them (repairing foreign line breaks and dropping
// fragments that are no report), finds a report by an item value, reads and edits
// items in place (duplicate counting), keeps at most LogMaxErrors reports, rewrites
// the file in one piece and converts the reports into the XML copy of the log.
//
// Portable: C stdio for the file itself; checking a file name and making the
// fallback folder go through the platform services (TPlatform).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ExceptionLog/base/Platform.h"

namespace cv {

// A file error of the log (open, read, write, create): the message names the
// operation and the file.
class ELogFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The usable log file name: the configured name when the check passes, else the same
// file name in "%UserProfile%\Corvane\<program name without extension>\" (missing
// folders are created), else the configured name unchanged.
std::string UsableLogFileName(const std::string& configured, bool readOnly, TPlatform& fs);

class TLogFile {
 public:
  // Opens and loads the file when it exists; a missing file gives an empty log.
  // Throws ELogFileError when an existing file cannot be opened or read.
  TLogFile(const std::string& fileName, bool readOnly,
           TPlatform& fs = SystemPlatform());
  ~TLogFile();
  TLogFile(const TLogFile&) = delete;
  TLogFile& operator=(const TLogFile&) = delete;

  const std::string& FileName() const { return fileName_; }
  bool IsOpen() const { return file_ != nullptr; }

  // Replaces the stored reports by those of a text in the file's format (what
  // loading does after reading the file).
  void LoadFromText(std::string_view content);
  // Whether the loaded text held something that is no report (a damaged file). Its
  // reports are still read; SaveLog first keeps the file as it was beside it, under
  // DamagedCopyName(), instead of overwriting it blindly.
  bool Damaged() const { return !damagedText_.empty(); }
  std::string DamagedCopyName() const { return fileName_ + ".damaged"; }

  // limit >= 1 keeps at most that many reports (the oldest go first); -1 keeps all.
  void AddReport(std::string_view text, int limit);
  // Creates the file when none is open, rewrites it and cuts it behind the text.
  // Throws ELogFileError (also when a damaged file cannot be kept aside first).
  void SaveLog();
  // The file's content as SaveLog writes it.
  std::string LogText() const;

  int ReportCount() const { return static_cast<int>(reports_.size()); }
  const std::string& Report(int index) const;
  std::string AllReportsText() const;

  // The index of the last report in which one of the items has exactly the value
  // (items and values are parallel lists), or -1.
  int FindReport(const std::vector<std::string>& items, const std::vector<std::string>& values) const;
  std::string GetItemValue(std::string_view item, int index) const;
  void SetItemValue(std::string_view item, std::string_view value, int index, std::string_view label);
  std::string ReportVersion(int index) const;

  // Unlocks enciphered stack names in the XML copy.
  std::string NamesPassword;
  // The whole log as one XML document (no declaration, CR LF lines).
  std::string XmlText() const;
  // Writes XmlText() in one call. Throws ELogFileError.
  void SaveAsXml(const std::string& fileName) const;

 private:
  std::string fileName_;
  std::FILE* file_ = nullptr;
  bool readOnly_ = false;
  std::vector<std::string> reports_;  // each ends with three line breaks
  std::string damagedText_;           // the whole text as loaded, when it was damaged
};

// ---- Functions over one report text (also used by TLogFile) -------------------------

std::string ReportItemValue(std::string_view report, std::string_view item);
// Returns false (and leaves the report unchanged) when the item neither exists nor
// can be inserted.
bool SetReportItemValue(std::string& report, std::string_view item, std::string_view value,
                        std::string_view label);
bool ReportItemMatches(std::string_view report, std::string_view item, std::string_view value);
std::string ReportVersionOf(std::string_view report);
// The XML "Log" element of one report.
std::string ReportToXml(std::string_view report, const std::string& namesPassword, const std::string& indent);

// ---- The copies made for sending -------------------------------------------------------

// The outcome of a step of the handling that works on the log.
struct TLogStepResult {
  bool Ok = true;
  std::string Error;  // the failure's message when not Ok
};

// The copies made for sending, in the temporary folder under the log file's own
// name: the text kept for sending (ending with four line breaks), and with withXml
// its XML form under the same name with the extension ".xml".
struct TSendingCopies {
  TLogStepResult Result;
  std::string LogCopy;
  std::string XmlCopy;  // empty without withXml
};

TSendingCopies WriteSendingCopies(std::string_view textForSending, const std::string& logFileName,
                                  const std::string& tempFolder, bool withXml,
                                  const std::string& namesPassword);

}  // namespace cv
