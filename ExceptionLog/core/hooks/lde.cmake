# Instruction-length decoder (portable): detours, routine sizes, the assembler listing.
cv_add_library(cv_lde SOURCES ${CMAKE_CURRENT_LIST_DIR}/LengthDecoder.cpp)
