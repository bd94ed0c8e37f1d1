# cv_embed_cvdata(TARGET [OPTIONS file.ini] [PASSWORD text] [APPEND] [STRIP_DWARF])
#
# After TARGET (a program of the target build, linked with -g) is linked, the cvdata
# tool writes its CVDATA into it: the options of file.ini, the symbol table and the
# line table made from its DWARF, checked row by row against that DWARF before the
# program is written. One line per program:
#   include(${PROJECT_SOURCE_DIR}/tools/cvdata/CvData.cmake)
#   cv_embed_cvdata(Kalo OPTIONS ${CMAKE_CURRENT_LIST_DIR}/Kalo.ini)
#
# The tool is a host program: this build compiles it natively, as an external project
# (a host build of this project without the sanitizers) with the host's C++ compiler.
include_guard(GLOBAL)

if(CV_TARGET)
  include(ExternalProject)
  find_program(CV_HOST_CXX NAMES clang++ g++ c++ REQUIRED)
  find_program(CV_HOST_CC NAMES clang gcc cc REQUIRED)
  # Cache variables: this file is read once, but every folder calls the function.
  set(CV_CVDATA_DIR ${CMAKE_BINARY_DIR}/cvdata-host-tool CACHE INTERNAL "")
  set(CV_CVDATA_EXE ${CV_CVDATA_DIR}/tools/cvdata CACHE INTERNAL "")
  # This project again, as a host build without the sanitizers, of which only the tool
  # is built: the same sources and wiring as the host build's tested cvdata.
  ExternalProject_Add(cvdata_host_tool
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${CV_CVDATA_DIR}
    CMAKE_ARGS -G Ninja -DCMAKE_BUILD_TYPE=Release -DCV_HOST_SANITIZE=OFF
               -DCMAKE_C_COMPILER=${CV_HOST_CC} -DCMAKE_CXX_COMPILER=${CV_HOST_CXX}
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target cvdata
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${CV_CVDATA_EXE}
    USES_TERMINAL_BUILD OFF)
endif()

function(cv_embed_cvdata target)
  cmake_parse_arguments(A "APPEND;STRIP_DWARF" "OPTIONS;PASSWORD" "" ${ARGN})
  if(NOT CV_TARGET)
    return()
  endif()
  set(_args --verify)
  if(A_OPTIONS)
    list(APPEND _args --options ${A_OPTIONS})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${A_OPTIONS})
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
