# cvdata, the host tool that writes CVDATA into a linked program. In the host build it
# is an ordinary target (tested and fuzzed under the sanitizers); the target build
# builds the same sources natively as an external project (tools/cvdata/CMakeLists.txt)
# so its post-build steps can run it. Both link LLVM's DWARF and object libraries.
if(NOT CV_TARGET)
  find_package(LLVM 14 CONFIG QUIET)
  if(LLVM_FOUND)
    include(${CMAKE_CURRENT_LIST_DIR}/cvdata/sources.cmake)
    add_library(cv_cvdata_tool STATIC ${CVDATA_TOOL_SOURCES})
    target_include_directories(cv_cvdata_tool PUBLIC ${PROJECT_SOURCE_DIR})
    target_include_directories(cv_cvdata_tool SYSTEM PRIVATE ${LLVM_INCLUDE_DIRS})
    target_compile_definitions(cv_cvdata_tool PRIVATE ${LLVM_DEFINITIONS})
    llvm_map_components_to_libnames(_cv_llvm_libs Object DebugInfoDWARF Support)
    target_link_libraries(cv_cvdata_tool PUBLIC cv_moduledata cv_debugblock cv_options cv_codecs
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
