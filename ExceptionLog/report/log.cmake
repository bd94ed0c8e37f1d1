# The bug report: its text layout, the log file with duplicate counting, and the
# log's XML copy (portable; the file-name check and fallback folder are Win32).
cv_add_library(cv_log
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LogItem.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ReportLayout.cpp
          ${CMAKE_CURRENT_LIST_DIR}/LogFile.cpp
          ${CMAKE_CURRENT_LIST_DIR}/LogXml.cpp
          ${CMAKE_CURRENT_LIST_DIR}/LogFile_host.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ReportOptions.cpp
  WIN32_SOURCES ${CMAKE_CURRENT_LIST_DIR}/LogFile_win32.cpp
  LIBS cv_xml cv_codecs cv_options)
