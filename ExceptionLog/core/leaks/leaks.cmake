# Memory-leak tracking: the portable bookkeeping (block header and trailer, live
# records, quarantine, stack table, grouping, type probe); the Win32 side installs it
# over the C runtime's allocator through import patches.
cv_add_library(cv_leaks
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LeakTracker.cpp
  WIN32_SOURCES ${CMAKE_CURRENT_LIST_DIR}/Leaks_win32.cpp
  LIBS cv_base
  WIN32_LIBS cv_hook cv_moduledata kalo_runtime kernel32 user32)
