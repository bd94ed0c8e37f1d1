# Writers of the fuzzers' seed corpora (host build; run by hand, never by the tests,
# so nothing writes into the source tree on its own).
if(NOT CV_TARGET)
  add_executable(options_seeds ${CMAKE_CURRENT_LIST_DIR}/fuzz_seeds/options_seeds.cpp)
  target_include_directories(options_seeds PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(options_seeds PRIVATE cv_options)
  cv_set_warnings(options_seeds)
endif()
