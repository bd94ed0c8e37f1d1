// The facts of a report's general part, read from the live system: one getter per
// item, each a text ("" when the system does not tell). The formatting is portable
// (SystemFacts.h); this is where the system is asked. The optional functions (IP
// helper, display enumeration, RtlGetVersion, GetTickCount64) are looked up once.
// Win32.
#pragma once

#include <cstdint>
#include <string>

#include "ExceptionLog/debug/snapshot/SystemFacts.h"

namespace cv {

// ---- times

// Notes the library's start time; the report writes it in the mail date form.
void NoteStartTime();
std::string StartTimeText();
// The moment now, as a handling notes its exception's.
TMoment Now();
// A moment in the mail date form; "" when not noted.
std::string MomentText(const TMoment& moment);
// The moment - the start time in whole seconds, as a duration.
std::string UpTimeText(const TMoment& at);

// ---- application and exception

// The program's file name without folder, and " - (" description ")" when it has one.
std::string ModuleNameText(const std::string& fileName);
std::string ProgramFileName();
std::string ProgramVersion();
// Every command-line parameter in double quotes.
std::string CommandLineParameters();
// A data resource's build time (days since 1899-12-30) in the mail date form with the
// local zone; "" for 0.
std::string CompilationDateText(double buildTime);

// ---- user

std::string UserIdText();
std::string RegisteredOwnerText();
std::string RegisteredCompanyText();
std::string PrivilegesText();

// ---- active window

std::string ForegroundFormClass();
std::string ForegroundFormText();

// ---- computer

std::string ComputerNameText();
std::string TotalMemoryText();
std::string FreeMemoryText();
// Of the drive that holds fileName.
std::string TotalDiskText(const std::string& fileName);
std::string FreeDiskText(const std::string& fileName);
std::string SystemUpTimeText();
std::string ProcessorNameText();
std::string DisplayModeNow();
std::string DisplayDpiText();
std::string VideoCardNow();
std::string DefaultPrinterText();

// ---- operating system

std::string OsTypeText();
std::string OsBuildNumberText();
std::string OsUpdateText();
// The English name of the system's default language; looked up once.
std::string SystemLanguage();
std::string SystemCharsetText();

// ---- network

TNetworkTexts NetworkNow();

}  // namespace cv
