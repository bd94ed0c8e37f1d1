# Reporting options and exception filters (portable), with their few platform
# services implemented for Win32 in the target build and with the C library on the host.
set(_cv_opt_dir ${CMAKE_CURRENT_LIST_DIR})
set(_cv_opt_sources
  ${_cv_opt_dir}/OptionsStream.cpp
  ${_cv_opt_dir}/ModuleOptions.cpp
  ${_cv_opt_dir}/ExceptionFilters.cpp)
if(NOT CV_TARGET)
  list(APPEND _cv_opt_sources ${_cv_opt_dir}/ModuleOptions_portable.cpp)
endif()
cv_add_library(cv_options
  SOURCES ${_cv_opt_sources}
  WIN32_SOURCES ${_cv_opt_dir}/ModuleOptions_win32.cpp
  LIBS cv_codecs)
