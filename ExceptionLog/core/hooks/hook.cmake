# Code hooking: virtual-method slots, procedure detours with trampolines, import
# tables. The byte work (trampolines, import-directory walk) is portable.
cv_add_library(cv_hook
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HookCode.cpp
  WIN32_SOURCES ${CMAKE_CURRENT_LIST_DIR}/Hook_win32.cpp
  LIBS cv_lde cv_base
  WIN32_LIBS kalo_runtime kernel32)
