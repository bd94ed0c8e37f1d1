# The bug report: its text layout, the log file with duplicate counting, and the
# log's XML copy (portable; files and folders through the platform services).
cv_add_library(cv_log
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LogItem.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ReportLayout.cpp
          ${CMAKE_CURRENT_LIST_DIR}/LogFile.cpp
          ${CMAKE_CURRENT_LIST_DIR}/LogSteps.cpp
          ${CMAKE_CURRENT_LIST_DIR}/LogXml.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ReportOptions.cpp
  LIBS cv_xml cv_base cv_options)
