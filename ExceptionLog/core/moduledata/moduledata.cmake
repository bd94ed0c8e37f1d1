# The module's embedded data (CVDATA resource or appended form): portable parsing and
# writing, with the Win32 lookup of a module's resource and file beside it.
cv_add_library(cv_moduledata
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ModuleData.cpp
  WIN32_SOURCES ${CMAKE_CURRENT_LIST_DIR}/ModuleData_win32.cpp
  LIBS cv_options cv_base cv_zlib)
