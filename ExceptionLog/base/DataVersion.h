// The version of the data a module carries for the library (its data resource, the
// options block and the debug block are written together and share it).
#pragma once

#include <cstdint>

namespace cv {

// The newest data version this library reads and its build tool writes.
constexpr std::uint16_t kDataVersion = 6004;

// Early resources of the 6000 series stored their version as 600, 601 or 602; every
// reader compares versions after this mapping.
constexpr std::uint32_t NormalizedDataVersion(std::uint32_t stored) {
  return (stored >= 600 && stored <= 602) ? 6000 + (stored - 600) : stored;
}

}  // namespace cv
