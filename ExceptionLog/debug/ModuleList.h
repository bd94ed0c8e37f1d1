// The records of the process's modules, made when an address first needs one, and
// the resolution of any code address of the process to a location: the module that
// holds it, then what its debug information or its exports say. Win32.
#pragma once

#include <cstdint>
#include <string>

#include "ExceptionLog/core/ModuleData.h"
#include "ExceptionLog/debug/ModuleRecord.h"

namespace cv {

// The running module's record, from the data the library loaded at start-up (its
// password already settled).
void RegisterRunningModule(std::uint32_t handle, const TCVModuleData& data);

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

// The module handle of a resolved entry (its record's), 0 when none.
std::uint32_t ModuleHandleOfEntry(const TCVLocationInfo& entry);
// The file name, without folder, of a resolved entry's module; empty when none.
std::string ModuleNameOfEntry(const TCVLocationInfo& entry);

}  // namespace cv
