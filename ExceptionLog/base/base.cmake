# The library's bottom floor: what two or more of the floors above use. Byte order,
# text and file-name helpers, the data version, PE headers, the codecs, the memory
# reader with its readability test, the platform services, the internal guard and the
# fault barrier around calls into code the library does not own.
cv_add_library(cv_base
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Codecs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Guard.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MemoryReader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PeHeaders.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Platform.cpp
  HOST_SOURCES ${CMAKE_CURRENT_LIST_DIR}/Platform_host.cpp
  WIN32_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/FaultGuard_win32.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MemoryReader_win32.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Platform_win32.cpp)
