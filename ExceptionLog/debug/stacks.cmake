# The call-stack tracer, the export-table fallback and the module records that
# resolve an address, the texts of module, process and system facts (portable); the
# list of the process's modules with their file facts and the stacks of a report's
# threads (Win32).
cv_add_library(cv_stacks
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/StackTracer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ExportFunctions.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ModuleRecord.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SystemFacts.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ModuleFileFacts.cpp
  WIN32_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ModuleList_win32.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ThreadStacks_win32.cpp
  LIBS cv_debugsources cv_debugblock cv_lde cv_base
  WIN32_LIBS cv_debughelp cv_manager cv_moduledata version)
