# The error page of a web application: the page and its escaping (portable), the
# recognition of CGI, Win-CGI and ISAPI programs, the last page they wrote and the
# page's sending through their channel (Win32).
cv_add_library(cv_webpage
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/WebPage.cpp
  WIN32_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/WebApplication_win32.cpp
    ${CMAKE_CURRENT_LIST_DIR}/IsapiExtension_win32.cpp
  LIBS cv_snapshot cv_hook cv_options cv_base
  WIN32_LIBS cv_manager)
