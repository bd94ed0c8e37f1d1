# Build helpers shared by every folder.

# Warnings: on everywhere, errors when CV_WERROR is set (the test command sets it).
function(cv_set_warnings tgt)
  target_compile_options(${tgt} PRIVATE -Wall -Wextra $<$<BOOL:${CV_WERROR}>:-Werror>)
endfunction()

if(CV_TARGET)
  # Sections on page boundaries in the file too: Wine then maps the image's file as it
  # is instead of copying every section into memory, so the debug sections a program
  # carries (tens of MB of DWARF) cost no memory until something reads them.
  set(CV_IMAGE_LINK_OPTIONS -Wl,--file-alignment=4096)
  # Faults in code with unwind tables become C++ exceptions (see runtime/), so every
  # target object is built with non-call exceptions and asynchronous unwind tables.
  add_compile_options(-g -fnon-call-exceptions -fasynchronous-unwind-tables)
  add_link_options(-static -static-libgcc -static-libstdc++ ${CV_IMAGE_LINK_OPTIONS})
  add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601 WINVER=0x0601)
  # The system libraries every target program may need; static linking keeps only
  # what is used.
  set(CV_SYSTEM_LIBS winspool comdlg32 comctl32 gdi32 user32 kernel32 advapi32 shell32 ole32
                     ws2_32 version)
  link_libraries(${CV_SYSTEM_LIBS})

  # zlib for the target comes from libz-mingw-w64-dev.
  add_library(cv_zlib INTERFACE)
  target_link_libraries(cv_zlib INTERFACE /usr/i686-w64-mingw32/lib/libz.a)

else()
  # Host build: native compiler with AddressSanitizer and UndefinedBehaviorSanitizer.
  # The target build turns them off when it builds the host tools it runs.
  option(CV_HOST_SANITIZE "Build the host build under the sanitizers, with the fuzzers" ON)
  if(CV_HOST_SANITIZE)
    set(CV_SANITIZE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_compile_options(-g ${CV_SANITIZE})
    add_link_options(${CV_SANITIZE})
  endif()
  find_package(ZLIB REQUIRED)
  add_library(cv_zlib INTERFACE)
  target_link_libraries(cv_zlib INTERFACE ZLIB::ZLIB)
  if(CV_HOST_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(CV_FUZZ ON)
    # Coverage feedback for the fuzzers reaches into the library code too.
    add_compile_options(-fsanitize=fuzzer-no-link)
  else()
    set(CV_FUZZ OFF)
  endif()
endif()

# minizip: sources unpacked by the set-up script from Debian's zlib source package,
# built in both builds (the target's archive files through Win32's file calls).
set(_mz "${CV_TOOLS_DIR}/minizip")
if(EXISTS "${_mz}/zip.c")
  set(CV_HAVE_MINIZIP ON)
  set(_mz_srcs "${_mz}/zip.c" "${_mz}/ioapi.c")
  if(CV_TARGET)
    list(APPEND _mz_srcs "${_mz}/iowin32.c")
  endif()
  add_library(cv_minizip STATIC ${_mz_srcs})
  target_include_directories(cv_minizip SYSTEM PUBLIC "${_mz}")
  target_compile_options(cv_minizip PRIVATE -w)
  target_link_libraries(cv_minizip PUBLIC cv_zlib)
else()
  # Without it the report archive is left out (a program's own project, or a build
  # before the set-up): the library still builds and reports, and sends no archive.
  set(CV_HAVE_MINIZIP OFF)
  message(WARNING "minizip sources missing in ${_mz}: run tools/setup/setup.sh "
                  "(or set CV_TOOLS_DIR); the report archive is left out")
endif()

# The settings above are this project's folders' own. A program of another project
# (one that adds this one with add_subdirectory) links `corvane` and gets from it what
# the library needs of the program: its code built with non-call exceptions and
# unwind tables (a fault in it becomes a C++ exception the library sees), the C++
# runtime linked statically (the library diverts the program's own __cxa_throw) and
# the system libraries the library calls.
function(cv_complete_library_target)
  if(NOT CV_TARGET OR NOT TARGET corvane)
    return()
  endif()
  target_compile_options(corvane INTERFACE -fnon-call-exceptions -fasynchronous-unwind-tables)
  target_link_options(corvane INTERFACE -static -static-libgcc -static-libstdc++ ${CV_IMAGE_LINK_OPTIONS})
  target_link_libraries(corvane INTERFACE ${CV_SYSTEM_LIBS})
endfunction()

# cv_add_library(NAME [TARGET_ONLY] SOURCES ... [HOST_SOURCES ...] [WIN32_SOURCES ...]
#                [LIBS ...] [WIN32_LIBS ...])
# One static library per component. SOURCES are portable (built in both builds);
# HOST_SOURCES only in the host build (the platform services done with POSIX);
# WIN32_SOURCES and WIN32_LIBS only in the target build. This is the one place that
# picks sources by build. Include paths are from the project root:
# #include "ExceptionLog/core/....h".
function(cv_add_library name)
  cmake_parse_arguments(A "TARGET_ONLY" "" "SOURCES;HOST_SOURCES;WIN32_SOURCES;LIBS;WIN32_LIBS" ${ARGN})
  if(A_TARGET_ONLY AND NOT CV_TARGET)
    return()
  endif()
  set(_srcs ${A_SOURCES})
  if(CV_TARGET)
    list(APPEND _srcs ${A_WIN32_SOURCES})
  else()
    list(APPEND _srcs ${A_HOST_SOURCES})
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_LIBS})
  if(CV_TARGET)
    target_link_libraries(${name} PUBLIC ${A_WIN32_LIBS})
  endif()
  cv_set_warnings(${name})
endfunction()

# A folder includes every component file (*.cmake) beside its CMakeLists.txt, and
# with ROOMS those of its rooms too (a library floor's subfolders, one per idea), so
# components never edit the same file.
macro(cv_include_components)
  set(_cv_globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  if("${ARGV0}" STREQUAL "ROOMS")
    list(APPEND _cv_globs ${CMAKE_CURRENT_SOURCE_DIR}/*/*.cmake)
  endif()
  file(GLOB _cv_parts CONFIGURE_DEPENDS ${_cv_globs})
  list(SORT _cv_parts)
  foreach(_p ${_cv_parts})
    include(${_p})
  endforeach()
endmacro()

# cv_add_test(NAME SOURCES ... [LIBS ...] [TARGET_ONLY] [HOST_ONLY])
# One executable, one ctest entry (a Wine process costs 0.3-3 s, so group cases
# into few executables). In the target build ctest runs it through the Wine launcher.
function(cv_add_test name)
  cmake_parse_arguments(A "TARGET_ONLY;HOST_ONLY" "" "SOURCES;LIBS" ${ARGN})
  if(A_TARGET_ONLY AND NOT CV_TARGET)
    return()
  endif()
  if(A_HOST_ONLY AND CV_TARGET)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} gtest_main gtest)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    CV_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
    CV_BUILD_DIR="${CMAKE_BINARY_DIR}")
  cv_set_warnings(${name})
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES TIMEOUT 900)
endfunction()

# cv_add_fuzzer(NAME SOURCES ... [LIBS ...] [SECONDS n] [CORPUS dir])
# Host build with clang only: a libFuzzer target, and a ctest entry that runs it for a
# bounded time (default 15 s) so every test run also fuzzes a little.
function(cv_add_fuzzer name)
  cmake_parse_arguments(A "" "SECONDS;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(CV_TARGET OR NOT CV_FUZZ)
    return()
  endif()
  if(NOT A_SECONDS)
    set(A_SECONDS 15)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(_work "${CMAKE_BINARY_DIR}/fuzz/${name}")
  set(_args -max_total_time=${A_SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1)
  if(A_CORPUS)
    # The checked-in seeds are read; new finds go to the build folder only.
    add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
             $<TARGET_FILE:${name}> ${_args} ${_work} ${A_CORPUS})
  else()
    add_test(NAME ${name} COMMAND $<TARGET_FILE:${name}> ${_args} ${_work})
  endif()
  file(MAKE_DIRECTORY ${_work})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
endfunction()
