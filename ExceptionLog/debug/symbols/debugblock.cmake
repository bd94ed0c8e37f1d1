# The compact line table of the data resource: its format, the lookup the library
# uses and the writer only the build tool and the tests link.
# The library's own units (hidden in reports unless the library reports its own
# error) are its source files, listed from the tree when the build is configured.
file(GLOB_RECURSE _cv_own CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
     ${PROJECT_SOURCE_DIR}/ExceptionLog/*.cpp ${PROJECT_SOURCE_DIR}/ExceptionLog/*.h)
set(_cv_own_inc "")
foreach(_f ${_cv_own})
  get_filename_component(_n ${_f} NAME)
  string(APPEND _cv_own_inc "    \"${_n}\",\n")
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/cv_own_units.inc
     CONTENT "${_cv_own_inc}")

cv_add_library(cv_debugblock
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DebugBlockFormat.cpp ${CMAKE_CURRENT_LIST_DIR}/DebugBlock.cpp
  LIBS cv_base)
target_include_directories(cv_debugblock PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
cv_add_library(cv_debugblock_writer SOURCES ${CMAKE_CURRENT_LIST_DIR}/DebugBlockWriter.cpp LIBS cv_debugblock)
