# cv_embed_cvdata(TARGET [OPTIONS file.ini] [PASSWORD text] [APPEND] [STRIP_DWARF])
#
# After TARGET (a program of the target build) is linked, the cvdata tool writes its
# CVDATA into it: the options of file.ini, the symbol table and the line table made
# from its DWARF, checked row by row against that DWARF before the program is
# written. TARGET's own sources are built with -g for that. One line per program:
#   include(${PROJECT_SOURCE_DIR}/tools/cvdata/CvData.cmake)
#   cv_embed_cvdata(Kalo OPTIONS ${CMAKE_CURRENT_LIST_DIR}/Kalo.ini)
# A relative OPTIONS path is taken from the calling folder.
#
# The tool is a host program: this build compiles it natively, as an external project
# (a host build of this project without the sanitizers) with the host's C++ compiler.
#
# A program's own project includes this file too (after adding this project with
# add_subdirectory), so nothing here may lean on the includer's PROJECT_SOURCE_DIR or
# on variables of this project's folders: the sources are found from this file's
# place and the target build is told by WIN32 (what CV_TARGET is made from).
include_guard(GLOBAL)

get_filename_component(_cv_project_dir "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)

if(WIN32)
  include(ExternalProject)
  find_program(CV_HOST_CXX NAMES clang++ g++ c++ REQUIRED)
  find_program(CV_HOST_CC NAMES clang gcc cc REQUIRED)
  # Cache variables: this file is read once, but every folder calls the function.
  set(CV_CVDATA_DIR ${CMAKE_BINARY_DIR}/cvdata-host-tool CACHE INTERNAL "")
  set(CV_CVDATA_EXE ${CV_CVDATA_DIR}/tools/cvdata CACHE INTERNAL "")
  # This project again, as a host build without the sanitizers and without the tests,
  # of which only the tool is built: the same sources and wiring as the host build's
  # tested cvdata.
  # The including build's compiler launcher (a compiler cache, one program) serves the
  # tool too.
  set(_cv_launcher "")
  foreach(_lang C CXX)
    list(LENGTH CMAKE_${_lang}_COMPILER_LAUNCHER _cv_n)
    if(_cv_n EQUAL 1)
      list(APPEND _cv_launcher -DCMAKE_${_lang}_COMPILER_LAUNCHER=${CMAKE_${_lang}_COMPILER_LAUNCHER})
    endif()
  endforeach()
  ExternalProject_Add(cvdata_host_tool
    SOURCE_DIR ${_cv_project_dir}
    BINARY_DIR ${CV_CVDATA_DIR}
    CMAKE_ARGS -G Ninja -DCMAKE_BUILD_TYPE=Release -DCV_HOST_SANITIZE=OFF -DCORVANE_LIBRARY_ONLY=ON
               -DCMAKE_C_COMPILER=${CV_HOST_CC} -DCMAKE_CXX_COMPILER=${CV_HOST_CXX} ${_cv_launcher}
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target cvdata
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${CV_CVDATA_EXE}
    USES_TERMINAL_BUILD OFF)
endif()

function(cv_embed_cvdata target)
  cmake_parse_arguments(A "APPEND;STRIP_DWARF" "OPTIONS;PASSWORD" "" ${ARGN})
  if(NOT WIN32)
    return()
  endif()
  # The line table is made from the program's DWARF.
  target_compile_options(${target} PRIVATE -g)
  set(_args --verify)
  if(A_OPTIONS)
    get_filename_component(_options "${A_OPTIONS}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND _args --options ${_options})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${_options})
  endif()
  if(DEFINED A_PASSWORD)
    list(APPEND _args --password "${A_PASSWORD}")
  endif()
  if(A_APPEND)
    list(APPEND _args --append)
  endif()
  if(A_STRIP_DWARF)
    list(APPEND _args --strip-dwarf)
  endif()
  add_dependencies(${target} cvdata_host_tool)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CV_CVDATA_EXE} ${_args} $<TARGET_FILE:${target}>
    COMMENT "Writing CVDATA into ${target}"
    VERBATIM)
endfunction()
