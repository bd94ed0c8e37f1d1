# The memory reader with the readability test: a buffer for tests and the portable
# code, the running process (VirtualQuery) in the target build.
cv_add_library(cv_memory
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MemoryReader.cpp
  WIN32_SOURCES ${CMAKE_CURRENT_LIST_DIR}/MemoryReader_win32.cpp)
