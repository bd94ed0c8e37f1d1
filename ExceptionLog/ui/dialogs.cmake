# The exception dialogs: the arithmetic of their layout, the rich text of the text
# pages, the rows of the list pages and "Corvane.ini" (portable); the list with
# collapsible groups, the presentation, the message box, the detailed dialog and the
# send-progress window (Win32, on the toolkit's dialog templates and threads).
cv_add_library(cv_dialogs
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DialogLayout.cpp
          ${CMAKE_CURRENT_LIST_DIR}/RichText.cpp
          ${CMAKE_CURRENT_LIST_DIR}/DialogSettings.cpp
          ${CMAKE_CURRENT_LIST_DIR}/DetailRows.cpp
  WIN32_SOURCES ${CMAKE_CURRENT_LIST_DIR}/DialogBitmaps_win32.cpp
                ${CMAKE_CURRENT_LIST_DIR}/DialogChrome_win32.cpp
                ${CMAKE_CURRENT_LIST_DIR}/ListViewItems_win32.cpp
                ${CMAKE_CURRENT_LIST_DIR}/ExceptionDialog_win32.cpp
                ${CMAKE_CURRENT_LIST_DIR}/SendProgress_win32.cpp
  LIBS cv_log cv_options cv_base
  WIN32_LIBS cv_manager cv_stacks kalo_runtime comctl32 gdi32 user32 shell32)
