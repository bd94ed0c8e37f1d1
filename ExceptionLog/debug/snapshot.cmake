# The running processes and the system facts of a report's general part (Win32), and
# the portable texts and parsing of modules, processes and system facts (SystemFacts,
# in cv_stacks: the module records keep their file facts in its forms).
cv_add_library(cv_snapshot TARGET_ONLY
  WIN32_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ProcessList_win32.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SystemInfo_win32.cpp
  LIBS cv_stacks cv_base
  WIN32_LIBS version winspool advapi32 gdi32 user32)
