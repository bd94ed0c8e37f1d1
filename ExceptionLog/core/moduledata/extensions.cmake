# The module's second data resource (CVEXT): settings beside the fixed options block,
# a short versioned key=value text; portable parsing, the Win32 resource lookup beside.
cv_add_library(cv_extensions
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ModuleExtensions.cpp
  WIN32_SOURCES ${CMAKE_CURRENT_LIST_DIR}/ModuleExtensions_win32.cpp
  LIBS cv_base)
