# The report's minidump: the check of a written dump (portable), and the writer through
# the system's debug-help library (Win32, loaded at run time).
cv_add_library(cv_minidump
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MiniDumpCheck.cpp
  WIN32_SOURCES ${CMAKE_CURRENT_LIST_DIR}/MiniDump_win32.cpp
  LIBS cv_base
  WIN32_LIBS cv_debughelp cv_extensions cv_manager)
