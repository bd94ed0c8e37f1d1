# The library's top: the handling of one exception as named steps over its record
# (portable, run over fakes by the host build's tests), the live system under them and
# the delivery adapter, the library's start-up and finalisation, tying every floor
# together. `corvane` is the one target a program links.
cv_add_library(cv_handling_steps
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HandlingSteps.cpp
  LIBS cv_delivery cv_dialogs cv_log cv_zip cv_snapshot cv_stacks cv_options cv_base)
cv_add_library(cv_handling TARGET_ONLY
  WIN32_SOURCES ${CMAKE_CURRENT_LIST_DIR}/LibraryUnit_win32.cpp ${CMAKE_CURRENT_LIST_DIR}/LiveSystem_win32.cpp
                ${CMAKE_CURRENT_LIST_DIR}/DeliveryAdapter_win32.cpp ${CMAKE_CURRENT_LIST_DIR}/LeakReport_win32.cpp
                ${CMAKE_CURRENT_LIST_DIR}/ReportDump_win32.cpp
  WIN32_LIBS cv_handling_steps cv_delivery cv_dialogs cv_leaks cv_minidump cv_extensions cv_manager cv_zip cv_screenshot
             cv_reportfolder cv_log cv_disasm cv_webpage cv_snapshot cv_stacks cv_modules cv_threads cv_debugblock
             cv_moduledata cv_options cv_hook cv_base kalo_runtime)
if(CV_TARGET)
  # The library starts from a static object that nothing refers to: keep it.
  target_link_options(cv_handling INTERFACE "LINKER:--undefined=_corvane_library_unit")
  # The leak tracker installs itself from the C runtime's initializer table.
  target_link_options(cv_handling INTERFACE "LINKER:--undefined=_cv_leaks_initializer")
  add_library(corvane INTERFACE)
  target_link_libraries(corvane INTERFACE cv_handling)
endif()
