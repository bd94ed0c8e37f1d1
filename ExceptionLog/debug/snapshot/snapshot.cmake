# The texts and parsing of process and system facts (portable); the running
# processes and the system facts of a report's general part (Win32).
cv_add_library(cv_snapshot
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SystemFacts.cpp
  WIN32_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ProcessList_win32.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SystemInfo_win32.cpp
  LIBS cv_modules cv_base
  WIN32_LIBS kalo_runtime)
