// Whether a written minidump is whole: the writer of some systems does not report a
// write that failed (a full disk), so the file is checked before it is kept. Portable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cv {

// The bytes of the dump's head that the check needs: the 32-byte header and its
// stream directory.
std::size_t MiniDumpHeadSize(std::string_view header);

// True when `head` (the file's first bytes, at least the header and the directory)
// starts with the minidump signature and every stream the directory names lies
// inside a file of fileSize bytes; else false with the reason.
bool MiniDumpLooksWhole(std::string_view head, std::uint64_t fileSize, std::string& error);

}  // namespace cv
