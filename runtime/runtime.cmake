# The program's own small runtime and GUI toolkit (global namespace): exception
# classes, the application object with its message loop, the controls of a form,
# the printer object and the print dialog, the thread class. Win32 only.
cv_add_library(kalo_runtime TARGET_ONLY
  WIN32_SOURCES
    Exception_win32.cpp
    ExceptionConversion_win32.cpp
    Application_win32.cpp
    Controls_win32.cpp
    Printers_win32.cpp
    Dialogs_win32.cpp
    ModalDialog_win32.cpp
    Thread_win32.cpp
    SystemLibraries_win32.cpp
  WIN32_LIBS comdlg32 comctl32 winspool gdi32 user32)
if(CV_TARGET)
  # The conversion of system exceptions installs itself from a static object that
  # nothing refers to; this keeps its object file in every program that links the
  # runtime.
  target_link_options(kalo_runtime INTERFACE "LINKER:--undefined=_kalo_runtime_os_exception_conversion")
endif()
