// The module's second data resource, CVEXT: settings that the options block of CVDATA
// has no room for (its layout is fixed byte for byte for stored files and older
// readers). It is a short versioned text the build tool writes from the [Extensions]
// section of the options file:
//
//   CVEXT 1\r\n
//   MiniDump=small\r\n
//
// The first line names the format's version; each further line is key=value, keys and
// values as the table of known keys below allows. A module without the resource keeps
// the defaults (no dump). The parsing is portable; the resource lookup of a loaded
// module is in ModuleExtensions_win32.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace cv {

inline constexpr char kExtensionsResourceName[] = "CVEXT";
inline constexpr int kExtensionsVersion = 1;
// A resource larger than this is refused: the text holds a handful of short lines.
inline constexpr std::size_t kMaxExtensionsSize = 64u * 1024u;

// What a report's minidump holds: none; threads, stacks, modules and the exception;
// or that and the process's private read-write memory (the heap).
enum class TMiniDumpKind : std::uint8_t { None = 0, Small = 1, WithHeap = 2 };

struct TModuleExtensions {
  TMiniDumpKind MiniDump = TMiniDumpKind::None;
};

// Sets one key from its text form; false with `error` telling why for an unknown key
// or a value the key does not take. Values: MiniDump = none | small | heap (also
// 0 | 1 | 2, off | on, on meaning small), compared ignoring case.
bool SetExtension(TModuleExtensions& extensions, std::string_view key, std::string_view value, std::string& error);

// The canonical text of the keys set (key -> value as given; every one must pass
// SetExtension), in key order with the version line first.
std::string BuildExtensionsText(const std::map<std::string, std::string>& keys);

// Parses a resource's text; false with `error` naming the line for a missing or
// unknown version line, a version above ours, a line without "=", an unknown key, a
// bad value, a key set twice, or a text above kMaxExtensionsSize. `extensions` is
// left unchanged on failure.
bool ParseExtensionsText(std::string_view text, TModuleExtensions& extensions, std::string& error);

// The canonical value text of a dump kind ("none", "small", "heap").
std::string_view MiniDumpKindName(TMiniDumpKind kind);

// ---- the platform side (target build) -----------------------------------------------

// Reads the CVEXT resource of a loaded module. Nothing when the module has none;
// otherwise the parse's result, with `error` set on failure.
std::optional<bool> LoadModuleExtensions(std::uintptr_t module, TModuleExtensions& extensions, std::string& error);

}  // namespace cv
