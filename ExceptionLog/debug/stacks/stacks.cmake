# The call-stack tracer (portable) and the stacks of a report's threads (Win32).
cv_add_library(cv_stacks
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/StackTracer.cpp
  WIN32_SOURCES ${CMAKE_CURRENT_LIST_DIR}/ThreadStacks_win32.cpp
  LIBS cv_modules cv_base
  WIN32_LIBS cv_threads cv_manager cv_options)
