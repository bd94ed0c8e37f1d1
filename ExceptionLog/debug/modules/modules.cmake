# The module records that resolve an address (the library's own block, then the
# module's debug source, then its export table) and a module file's own facts
# (portable); the list of the process's modules with their file facts (Win32).
cv_add_library(cv_modules
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ExportFunctions.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ModuleRecord.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ModuleFileFacts.cpp
  WIN32_SOURCES ${CMAKE_CURRENT_LIST_DIR}/ModuleList_win32.cpp
  LIBS cv_debugsources cv_debugblock cv_lde cv_base
  WIN32_LIBS cv_debughelp cv_moduledata kalo_runtime)
