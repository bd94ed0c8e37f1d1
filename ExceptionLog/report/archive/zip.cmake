# The report archive: "BugReport.zip" through minizip (a stand-in that writes no
# archive when the build has no minizip), and the list of files that go in it.
if(CV_HAVE_MINIZIP)
  set(_cv_zip_writer ${CMAKE_CURRENT_LIST_DIR}/ZipWriter.cpp)
  set(_cv_zip_lib cv_minizip)
else()
  set(_cv_zip_writer ${CMAKE_CURRENT_LIST_DIR}/ZipWriterMissing.cpp)
  set(_cv_zip_lib "")
endif()
cv_add_library(cv_zip
  SOURCES ${_cv_zip_writer}
          ${CMAKE_CURRENT_LIST_DIR}/ZipFiles.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ArchiveList.cpp
  HOST_SOURCES ${CMAKE_CURRENT_LIST_DIR}/ZipFiles_host.cpp
  WIN32_SOURCES ${CMAKE_CURRENT_LIST_DIR}/ZipFiles_win32.cpp
  LIBS cv_log cv_base cv_options ${_cv_zip_lib} cv_zlib)
