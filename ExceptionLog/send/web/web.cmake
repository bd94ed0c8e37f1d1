# Web delivery: URL splitting, multipart bodies, redirects, the form helpers of the
# tracker pages (portable), and the WinINet uploads and HTTP connection (Win32).
cv_add_library(cv_web
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/WebRequest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/WebMarkup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HttpConnection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TrackerReport.cpp
  WIN32_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/WinInet_win32.cpp
    ${CMAKE_CURRENT_LIST_DIR}/WebUpload_win32.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HttpConnection_win32.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TrackerReport_win32.cpp
  LIBS cv_mail)
