// The report's assembler section: the machine code around an exception address as
// text, with the faulting instruction marked and comments naming the procedures,
// targets and texts that the code refers to. Portable: memory is read through a
// reader with the readability test, and addresses are named through callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ExceptionLog/debug/symbols/LocationInfo.h"

namespace cv {

class IMemoryReader;

struct TAssemblerListingContext {
  // The address space that holds the code (required).
  const IMemoryReader* Memory = nullptr;
  // Resolves a code address to its location (debug information); false when nothing
  // is known. Only Detail 2 to 4 name anything.
  std::function<bool(std::uint32_t address, TCVLocationInfo& location)> Resolve;
  // The class name of the object that an address points to, or "" when it points to
  // none. The address is any operand value: the callback tests readability itself.
  std::function<std::string(std::uint32_t address)> ObjectClassName;
  // The section's header text (the custom text "Assembler Information").
  std::string HeaderText = "Assembler Information";
};

struct TAssemblerListing {
  std::string Text;       // the listing lines, each ended by CR LF; empty when none
  std::string Underline;  // header + ":" CR LF and a row of "-" as wide as the listing
};

// Up to ten instructions before the exception address and ten after it (fewer when
// a return follows it or the readable bytes end), the instruction at the address
// marked "<-- EXCEPTION". Nothing when the 4 bytes at the address are not readable.
TAssemblerListing BuildAssemblerListing(std::uint32_t exceptionAddress,
                                        const TAssemblerListingContext& context);

// The name a call, jump or address operand is shown as: unit (without extension),
// class and procedure joined by ".", empty parts left out, and " (Line=n)" when the
// line lies more than one line into its procedure. "" when Detail is below 2.
std::string LocationName(const TCVLocationInfo& location);

}  // namespace cv
