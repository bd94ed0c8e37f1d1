# x86 disassembler, assembler listing and the memory reader with the readability test
# (portable; the reader of the running process is Win32).
cv_add_library(cv_disasm
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/MemoryReader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DisAsm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AsmListing.cpp
  WIN32_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/MemoryReader_win32.cpp
  LIBS cv_lde)
