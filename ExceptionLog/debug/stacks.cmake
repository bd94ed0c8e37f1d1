# The call-stack tracer and the export-table fallback (portable): memory through
# cv_base's reader, code sizes through the length decoder.
cv_add_library(cv_stacks
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/StackTracer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ExportFunctions.cpp
  LIBS cv_lde cv_base)
