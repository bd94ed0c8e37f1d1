# The Format tester. Its paper lists (the tag table, the field helpers, the line
# forms and the listing) are portable and tested in both builds; the window and
# the program are Win32.
cv_add_library(kalo_paperformats SOURCES PaperFormats.cpp)

if(CV_TARGET)
  add_executable(Kalo WIN32 main_win32.cpp Form1_win32.cpp)
  target_include_directories(Kalo PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(Kalo PRIVATE kalo_paperformats kalo_runtime corvane)
  cv_set_warnings(Kalo)
endif()
