# The system's debug-help library, loaded at run time (Win32), and the symbol engine
# as the modules' last debug-information source.
cv_add_library(cv_debughelp TARGET_ONLY
  WIN32_SOURCES ${CMAKE_CURRENT_LIST_DIR}/DebugHelp_win32.cpp
                ${CMAKE_CURRENT_LIST_DIR}/DebugInfoSymbolEngine_win32.cpp
  LIBS cv_debugsources cv_base)
