# The exception manager's machinery (interception points, handler entry, worker
# thread, terminate and restart) and the notification events; the description of a
# thrown object is portable.
cv_add_library(cv_manager
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ExceptionClass.cpp
  WIN32_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ExceptionManager_win32.cpp
    ${CMAKE_CURRENT_LIST_DIR}/NotifyEvents_win32.cpp
  LIBS cv_base
  WIN32_LIBS cv_hook kalo_runtime)
