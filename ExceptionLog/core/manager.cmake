# The exception manager's machinery (interception points, handler entry, worker
# thread, terminate and restart), the notification events, the thread tracking and
# the freeze watchdog;
# the description of a thrown object and the threads list are portable.
cv_add_library(cv_manager
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ExceptionClass.cpp ${CMAKE_CURRENT_LIST_DIR}/ThreadsList.cpp
  WIN32_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ExceptionManager_win32.cpp
    ${CMAKE_CURRENT_LIST_DIR}/NotifyEvents_win32.cpp
    ${CMAKE_CURRENT_LIST_DIR}/FreezeWatchdog_win32.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ThreadTracking_win32.cpp
  LIBS cv_base
  WIN32_LIBS cv_hook kalo_runtime)
