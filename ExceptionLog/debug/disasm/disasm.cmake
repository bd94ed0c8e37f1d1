# x86 disassembler and assembler listing (portable); memory is read through cv_base.
cv_add_library(cv_disasm
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/DisAsm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AsmListing.cpp
  LIBS cv_lde cv_base)
