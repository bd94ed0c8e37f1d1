// The library as a program uses it. Linking it (the CMake target `corvane`) is all a
// program has to do: the library starts before the program's own static objects
// ("ExceptionLog.Init"), reads the running module's CVDATA (written by the cvdata
// tool, see tools/cvdata) and, when the module carries it, catches every exception
// the program does not handle itself. A module without CVDATA leaves the library
// inactive. At the end it finalises after the program's static objects
// ("ExceptionLog.Done").
//
// The program takes part in each report through the notification events
// (ExceptionLog/core/manager/NotifyEvents.h): set a global handler procedure in
// cv::GlobalHandlers(), or make a cv::TEventsComponent component.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ExceptionLog/core/manager/ErrorCode.h"
#include "ExceptionLog/core/manager/ExceptionManager.h"
#include "ExceptionLog/core/moduledata/ModuleExtensions.h"
#include "ExceptionLog/core/options/ModuleOptions.h"
#include "ExceptionLog/core/manager/NotifyEvents.h"
#include "ExceptionLog/debug/web/WebApplication.h"

namespace cv {

// The states of the library.
enum class TLibraryState : std::uint8_t {
  NotStarted,
  Inactive,  // the running module carries no CVDATA
  Active,
  Stopped,   // finalisation has begun
};

TLibraryState LibraryState();

// The running module's options (null while the library is not active). Changes are
// published to the other modules of the process.
TCorvaneModuleOptionsEx* RunningOptions();

// The log file the running module's reports go to.
std::string RunningLogFileName();

// Reports handled in this run.
int HandledErrorCount();

// The steps of the last report handled ("TraceStacks", "ComposeReport", ...) with the
// milliseconds each took, in the order run: what a report costs, for measuring it.
std::vector<std::pair<std::string, double>> LastReportStepTimes();

// A warning of a component ("Log", "GUI", ...) with its error code: written to the
// debugger output as "[WARNING] - Code: <code> - Address: <address> - Message: "...""
// where the message is "[<component>] <message>" or "General '<component>' error.".
// The codes are in ExceptionLog/core/manager/ErrorCode.h.
void Warning(TCorvaneErrorCode code, const std::string& component, const std::string& message = std::string());

// The minidump that goes with a sent report ("BugReport.dmp", the last file of
// "BugReport.zip"): none, small (threads, stacks, modules, the exception) or with the
// heap. Start-up takes it from the MiniDump key of the options file's [Extensions]
// section (the module's CVEXT resource; none without it); the program may change it
// at any time, e.g. cv::SetMiniDumpKind(cv::TMiniDumpKind::WithHeap) in WinMain.
void SetMiniDumpKind(TMiniDumpKind kind);
TMiniDumpKind MiniDumpKind();

// Behind a web server (a CGI, Win-CGI or ISAPI program) a fault is answered with an
// error page built from the options' HtmlTemplate instead of a dialog. The visitor
// reads the exception's message, as the desktop's message box shows it; a program
// whose visitors are its developers may show them the whole report:
// cv::SetWebPageFullReport(true). A program with a request loop of its own passes the
// exception it caught to cv::ExceptionManager with display mode 2 (the error page).
// Keep the LogFolder outside the folders the server serves. (WebApplication.h)

}  // namespace cv
