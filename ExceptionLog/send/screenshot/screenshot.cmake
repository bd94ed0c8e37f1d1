# The screenshot of a report: the octree quantizer, the PNG writer and the capture
# rectangle (portable), the capture itself with GDI (Win32).
cv_add_library(cv_screenshot
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ColourOctree.cpp
          ${CMAKE_CURRENT_LIST_DIR}/PngWriter.cpp
          ${CMAKE_CURRENT_LIST_DIR}/CaptureArea.cpp
  WIN32_SOURCES ${CMAKE_CURRENT_LIST_DIR}/Screenshot_win32.cpp
  LIBS cv_base cv_zlib
  WIN32_LIBS cv_options kalo_runtime)
