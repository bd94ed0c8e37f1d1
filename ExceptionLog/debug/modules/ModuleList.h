// The records of the process's modules (one list, sorted by handle), made when an
// address first needs one or when a report refreshes the list, and the resolution of
// any code address of the process to a location: the module that holds it, then what
// its debug information or its exports say. Win32.
//
// Records stay where they are while the list holds them: a call-stack entry points
// at its module's record. A record the list drops (an unloaded module, a changed
// file) is kept aside until the next handling starts (DropChangedModules), when no
// stack list of an earlier report is alive any more.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ExceptionLog/core/moduledata/ModuleData.h"
#include "ExceptionLog/debug/modules/ModuleRecord.h"

namespace cv {

// The running module's record, registered at start-up with nothing read: its debug
// block is inflated and indexed when an address of the module is first resolved, and
// askPassword (the program's password request) is asked for its enciphered names then.
void RegisterRunningModule(std::uint32_t handle, std::function<std::string()> askPassword);

// While on, records are made without reading anything (no debug block, no exports):
// a refresh of the module list, and the creation of the freeze watchdog, must not
// read module files. A record made so is made again in full when needed later.
void SetModuleListLightMode(bool on);

// The record of the module that holds address (made now if there is none); null
// when the address lies in no loaded module. Records live until the library ends.
TCVModuleRecord* FindModuleRecord(std::uint32_t address);

// The load address of the module holding address, 0 when none.
std::uint32_t ModuleHandleOfAddress(std::uint32_t address);

// Resolves a code address of the process for an entry of a call stack (or for the
// exception address itself). Detail 0 outside every module.
TCVLocationInfo GetLocationInfo(std::uint32_t address, std::uint32_t threadId, std::uint8_t isPrimaryStack,
                                std::uint8_t isFaultAddress);

// ---- the list for a report

// Brings the list up to date with the modules loaded now: drops the records of
// unloaded modules, registers (in light mode) each loaded module without one, and
// keeps the list sorted by handle. The process-status call is looked up once.
void RefreshModules();

// Drops every record whose file's last-write time (in the 2-second local form the
// record keeps) differs from the one the record was made with; frees the records
// dropped before. Called when a handling starts, before any stack is traced.
void DropChangedModules();

// Calls visit for every record, in handle order, under the list's lock.
void VisitModules(const std::function<void(const TCVModuleRecord&)>& visit);

// ---- facts of modules and files

// The record kind of a loaded module from its headers in memory: 1 program, 2
// run-time package (a library whose file has the RCDATA resources "PACKAGEINFO" and
// "PACKAGEOPTIONS"), 3 library; 0 when the headers do not check out.
std::uint8_t ModuleKind(std::uint32_t handle);
// Whether the module's headers say library; when they cannot be read, whether the
// module of this code is one.
bool IsLibraryModule(std::uint32_t handle);

// A file's version-resource description (first translation) and file version ("" for
// 0.0.0.0); both "" without a version resource.
struct TVersionInfo {
  std::string Description, Version;
};
TVersionInfo VersionInfo(const std::string& fileName);
// Another string of the first translation ("ProductVersion"); "" when there is none.
std::string VersionString(const std::string& fileName, std::string_view name);

// A file's size (low 32 bits) and local last-write time in 2-second steps, from a
// directory search; all 0 when the file is not found.
struct TFileFacts {
  bool Found = false;  // the directory search saw the file
  std::uint32_t Size = 0;
  TFileStamp Modified;
};
TFileFacts FileFactsOf(const std::string& fileName);

// The operating system's file name of a loaded module by the record's rules (the
// native prefix cut, short names expanded); "" when the module is not loaded.
std::string ModuleFileName(std::uint32_t handle);

// What a debug source reads a module loaded in this process through: its file name
// as above, the process's memory (behind the readability test) as the image, and the
// platform's file loader for the debug files beside it.
TDebugModule DebugModuleFromHandle(std::uint32_t handle);

}  // namespace cv
