# cvdata, the host tool that writes CVDATA into a linked program. In the host build it
# is an ordinary target (tested and fuzzed under the sanitizers); the target build
# builds this same target in a host build of its own (tools/cvdata/CvData.cmake) so
# its post-build steps can run it.
if(NOT CV_TARGET)
  find_package(LLVM 14 CONFIG QUIET)
  if(LLVM_FOUND)
    set(_cvd ${CMAKE_CURRENT_LIST_DIR}/cvdata)
    # The one file that includes LLVM's headers, which do not compile as C++20.
    set(CVDATA_DWARF_SOURCES ${_cvd}/DwarfReader.cpp)
    add_library(cv_cvdata_tool STATIC ${CVDATA_DWARF_SOURCES} ${_cvd}/PeImage.cpp ${_cvd}/OptionsFile.cpp)
    target_include_directories(cv_cvdata_tool PUBLIC ${PROJECT_SOURCE_DIR})
    target_include_directories(cv_cvdata_tool SYSTEM PRIVATE ${LLVM_INCLUDE_DIRS})
    target_compile_definitions(cv_cvdata_tool PRIVATE ${LLVM_DEFINITIONS})
    llvm_map_components_to_libnames(_cv_llvm_libs Object DebugInfoDWARF Support)
    target_link_libraries(cv_cvdata_tool PUBLIC cv_moduledata cv_extensions cv_debugblock_writer cv_options cv_base
                          PRIVATE ${_cv_llvm_libs})
    set_source_files_properties(${CVDATA_DWARF_SOURCES} PROPERTIES COMPILE_OPTIONS "-fno-rtti;-std=c++17")
    cv_set_warnings(cv_cvdata_tool)
    add_executable(cvdata ${CMAKE_CURRENT_LIST_DIR}/cvdata/main.cpp)
    target_link_libraries(cvdata PRIVATE cv_cvdata_tool)
    cv_set_warnings(cvdata)
    # Sizes and lookup speed against addr2line for one program (not a test):
    #   cvdata_bench build/target/app/Kalo.exe
    add_executable(cvdata_bench ${CMAKE_CURRENT_LIST_DIR}/cvdata/bench.cpp)
    target_link_libraries(cvdata_bench PRIVATE cv_cvdata_tool cv_zlib)
    cv_set_warnings(cvdata_bench)
  else()
    message(WARNING "LLVM 14 not found: the cvdata tool is not built (install llvm-14-dev)")
  endif()
endif()
