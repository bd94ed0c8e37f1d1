# The debug-information sources other than the library's own block: a linker map,
# TD32 data and a JCL debug block, each read beside a module or out of its image.
# Portable except the record of a loaded module, which the system fills.
cv_add_library(cv_debugsources
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/DebugSource.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DebugSourceFactory.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DebugInfoMap.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DebugInfoJedy.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DebugInfoTD32.cpp
  LIBS cv_base)
