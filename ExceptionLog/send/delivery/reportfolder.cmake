# The folder of one process's report files in the temporary folder (Win32).
cv_add_library(cv_reportfolder TARGET_ONLY
  WIN32_SOURCES ${CMAKE_CURRENT_LIST_DIR}/ReportFolder_win32.cpp
  WIN32_LIBS cv_base)
