# E-mail delivery: the MIME message, the client socket with the SMTP dialogue and the
# MX lookup (portable over a socket transport), the user's mail program (Win32).
cv_add_library(cv_mail
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/MailMessage.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MailEnvironment.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ClientSocket.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MxLookup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SmtpSession.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MailClient.cpp
  HOST_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/MailEnvironment_host.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ClientSocket_host.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MxLookup_host.cpp
  WIN32_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/MailEnvironment_win32.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ClientSocket_win32.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MxLookup_win32.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MailClient_win32.cpp
  LIBS cv_base
  WIN32_LIBS kalo_runtime ws2_32 advapi32)
