# Small codecs: Base64, CRC-32, CRC-16/XMODEM, MD5 and the block cipher (portable).
cv_add_library(cv_codecs SOURCES ${CMAKE_CURRENT_LIST_DIR}/Codecs.cpp)
