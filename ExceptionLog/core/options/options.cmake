# Reporting options and exception filters (portable); the platform services they use
# come from the base floor.
cv_add_library(cv_options
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/OptionsStream.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ModuleOptions.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ExceptionFilters.cpp
  LIBS cv_base)
