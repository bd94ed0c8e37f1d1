# The thread tracking and the freeze watchdog (Win32); the threads list is portable.
cv_add_library(cv_threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ThreadsList.cpp
  WIN32_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/FreezeWatchdog_win32.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ThreadTracking_win32.cpp
  LIBS cv_base
  WIN32_LIBS cv_manager cv_options cv_hook kalo_runtime)
