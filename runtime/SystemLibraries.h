// The system DLLs beyond kernel32 and the C runtime that the runtime and the library
// call, each loaded on the first call of one of its procedures. A program that never
// shows a window, prints, sends or asks the system for its user then loads none of
// them: neither their code, nor what they load in turn, nor (under Wine) the desktop
// process that user32 starts. A program that imports one of them itself loads it at
// its start as before; the table then finds it loaded.
//
// One table per DLL, with every procedure of it that code linked into a plain console
// program may call (tests/handling/startup checks that such a program imports nothing
// else). A call reads `User32().MessageBoxA(...)`. The table is filled on its first use,
// all procedures at once; a procedure the system lacks stays null.
//
// Loading a DLL takes the system loader's lock. A report made for a thread that holds
// it (a fault in a DLL's start-up code) must not load one: that thread waits for the
// report, and the load would wait for the thread. `LoaderLockOwner` says which thread
// holds the lock, `SystemLibraryLoaded` whether a table can be used without loading.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>
#include <winspool.h>
#include <iphlpapi.h>

#include <cstdint>

#define CV_USER32_PROCEDURES(X) \
  X(BeginPaint) X(CallWindowProcA) X(CheckDlgButton) X(ClientToScreen) X(CloseClipboard) \
  X(CreateDialogIndirectParamA) X(DefWindowProcA) X(DestroyWindow) \
  X(DialogBoxIndirectParamA) X(DispatchMessageA) X(DrawIconEx) X(DrawTextA) X(EnumDisplayDevicesA) \
  X(EmptyClipboard) X(EnableWindow) X(EndDialog) X(EndPaint) X(EnumWindows) X(FillRect) \
  X(FrameRect) X(GetAncestor) X(GetClassNameA) X(GetClientRect) X(GetCursor) \
  X(GetCursorPos) X(GetDC) X(GetDesktopWindow) X(GetDlgItem) X(GetFocus) \
  X(GetForegroundWindow) X(GetIconInfo) X(GetPropA) X(GetSysColor) X(GetSystemMetrics) \
  X(GetWindow) X(GetWindowDC) X(GetWindowLongA) X(GetWindowRect) X(GetWindowTextA) \
  X(GetWindowTextLengthA) X(GetWindowThreadProcessId) X(InflateRect) \
  X(InternalGetWindowText) X(InvalidateRect) X(IsDlgButtonChecked) X(IsWindow) \
  X(IsWindowVisible) X(KillTimer) X(LoadCursorA) X(MapWindowPoints) X(MessageBeep) \
  X(MessageBoxA) X(MoveWindow) X(OffsetRect) X(OpenClipboard) X(PeekMessageA) \
  X(PostMessageA) X(PostQuitMessage) X(PtInRect) X(ReleaseDC) X(RemovePropA) \
  X(ScreenToClient) X(SendDlgItemMessageA) X(SendMessageA) X(SendMessageTimeoutA) \
  X(SetClipboardData) X(SetCursor) X(SetDlgItemTextA) X(SetFocus) X(SetForegroundWindow) \
  X(SetPropA) X(SetTimer) X(SetWindowLongA) X(SetWindowPos) X(SetWindowTextA) \
  X(ShowWindow) X(SystemParametersInfoA) X(TranslateMessage) X(UpdateWindow) \
  X(WaitForInputIdle)

#define CV_GDI32_PROCEDURES(X) \
  X(BitBlt) X(CreateBitmap) X(CreateCompatibleBitmap) X(CreateCompatibleDC) \
  X(CreateFontA) X(CreateFontIndirectA) X(CreatePalette) X(CreatePen) \
  X(CreateSolidBrush) X(DeleteDC) X(DeleteObject) X(Ellipse) X(ExcludeClipRect) \
  X(GetCurrentObject) X(GetDeviceCaps) X(GetDIBits) X(GetObjectA) X(GetPixel) \
  X(GetStockObject) X(GetSystemPaletteEntries) X(GetTextColor) X(GetTextExtentPoint32A) \
  X(LineTo) X(MoveToEx) X(RealizePalette) X(Rectangle) X(SelectObject) X(SelectPalette) \
  X(SetBkColor) X(SetBkMode) X(SetTextColor) X(TranslateCharsetInfo)

#define CV_COMCTL32_PROCEDURES(X) \
  X(ImageList_Add) X(ImageList_Create) X(ImageList_Destroy) X(InitCommonControlsEx)

#define CV_WINSPOOL_PROCEDURES(X) \
  X(ClosePrinter) X(EnumPrintersA) X(GetPrinterDriverA) X(OpenPrinterA)

#define CV_ADVAPI32_PROCEDURES(X) \
  X(GetTokenInformation) X(GetUserNameA) X(LookupPrivilegeNameA) X(OpenProcessToken) \
  X(RegCloseKey) X(RegEnumKeyExA) X(RegOpenKeyExA) X(RegQueryValueExA)

#define CV_VERSION_PROCEDURES(X) \
  X(GetFileVersionInfoA) X(GetFileVersionInfoSizeA) X(VerQueryValueA)

#define CV_SHELL32_PROCEDURES(X) \
  X(ShellExecuteA)

#define CV_WINSOCK_PROCEDURES(X) \
  X(closesocket) X(connect) X(gethostbyname) X(gethostname) X(htonl) X(htons) \
  X(ioctlsocket) X(recv) X(select) X(send) X(setsockopt) X(socket) X(WSAAsyncSelect) \
  X(WSACleanup) X(WSAGetLastError) X(WSAStartup)

#define CV_IPHELPER_PROCEDURES(X) X(GetAdaptersInfo) X(GetNetworkParams) X(GetPerAdapterInfo)

#define CV_SYSTEM_PROCEDURE(name) decltype(&::name) name = nullptr;

struct TUser32 { CV_USER32_PROCEDURES(CV_SYSTEM_PROCEDURE) };
struct TGdi32 { CV_GDI32_PROCEDURES(CV_SYSTEM_PROCEDURE) };
struct TComCtl32 { CV_COMCTL32_PROCEDURES(CV_SYSTEM_PROCEDURE) };
struct TWinSpool { CV_WINSPOOL_PROCEDURES(CV_SYSTEM_PROCEDURE) };
struct TAdvapi32 { CV_ADVAPI32_PROCEDURES(CV_SYSTEM_PROCEDURE) };
struct TVersion { CV_VERSION_PROCEDURES(CV_SYSTEM_PROCEDURE) };
struct TShell32 { CV_SHELL32_PROCEDURES(CV_SYSTEM_PROCEDURE) };
struct TWinSock { CV_WINSOCK_PROCEDURES(CV_SYSTEM_PROCEDURE) };
struct TIpHelper { CV_IPHELPER_PROCEDURES(CV_SYSTEM_PROCEDURE) };

#undef CV_SYSTEM_PROCEDURE

const TUser32& User32();
const TGdi32& Gdi32();
const TComCtl32& ComCtl32();
const TWinSpool& WinSpool();
const TAdvapi32& Advapi32();
const TVersion& Version();
const TShell32& Shell32();
const TWinSock& WinSock();
const TIpHelper& IpHelper();

// The tables, in one list (IpHelper last: the count of tables).
enum class TSystemLibrary { User32, Gdi32, ComCtl32, WinSpool, Advapi32, Version, Shell32, WinSock, IpHelper };

// The user32 table when the process has user32 loaded already (the program imports
// it, or something loaded it), else null: a process without user32 has no window, no
// focus and no message queue, and need not load it to learn so.
const TUser32* LoadedUser32();

// Whether the table of `library` was filled: using it now loads nothing.
bool SystemLibraryLoaded(TSystemLibrary library);

// The identifier of the thread that holds the system loader's lock, 0 when none does.
// Read from the process environment block: no system call, no lock.
std::uint32_t LoaderLockOwner();
