# The delivery run of a report: which channels run, their events, the outcome told,
# the archive kept (portable); the system's side and the send thread (Win32).
cv_add_library(cv_delivery
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Delivery.cpp
  WIN32_SOURCES ${CMAKE_CURRENT_LIST_DIR}/Delivery_win32.cpp
  LIBS cv_web cv_mail cv_zip cv_options cv_base
  WIN32_LIBS cv_dialogs cv_manager kalo_runtime user32)
