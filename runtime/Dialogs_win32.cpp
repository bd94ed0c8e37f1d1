/*
 * Runs the common print dialog for the printer object: it builds a DEVNAMES block from the current
 * printer so the dialog opens on it, then reads the chosen names back, bounded by the block's
 * size. The chosen names and the dialog's DEVMODE go to SetPrinter. The DEVNAMES block is always
 * freed here, and the DEVMODE is freed on every path except success.
 */
#include "runtime/Dialogs.h"

#include "runtime/Exception.h"
#include "runtime/Printers.h"

#include <commdlg.h>

#include <cstring>
#include <string>

namespace {

// A DEVNAMES block for the current printer, so the dialog opens on it.
HGLOBAL MakeDevNames(const PrinterDeviceNames& n) {
  const std::size_t header = sizeof(DEVNAMES);
  // One terminating zero per name. Driver "winspool", Device "HP" and Port "LPT1:" give 8 + 9 + 3
  // + 6 = 26 bytes, since DEVNAMES is four WORDs.
  const std::size_t size = header + n.Driver.size() + 1 + n.Device.size() + 1 + n.Port.size() + 1;
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
  if (h == nullptr) throw EOutOfResources("Cannot allocate the printer names");
  auto* dn = static_cast<DEVNAMES*>(GlobalLock(h));
  char* base = reinterpret_cast<char*>(dn);
  std::size_t at = header;
  auto put = [&](const std::string& s) {
    std::memcpy(base + at, s.c_str(), s.size() + 1);
    WORD offset = static_cast<WORD>(at);
    at += s.size() + 1;
    return offset;
  };
  dn->wDriverOffset = put(n.Driver);
  dn->wDeviceOffset = put(n.Device);
  dn->wOutputOffset = put(n.Port);
  dn->wDefault = 0;
  GlobalUnlock(h);
  return h;
}

// The names a DEVNAMES block holds, bounded by the block's size.
PrinterDeviceNames ReadDevNames(HGLOBAL h) {
  PrinterDeviceNames n;
  if (h == nullptr) return n;
  const std::size_t size = GlobalSize(h);
  const auto* dn = static_cast<const DEVNAMES*>(GlobalLock(h));
  if (dn == nullptr) return n;
  const char* base = reinterpret_cast<const char*>(dn);
  auto get = [&](WORD offset) {
    // An offset past the block gives an empty name, and strnlen stops at the block's end when a
    // name has no terminator.
    if (offset >= size) return std::string();
    return std::string(base + offset, strnlen(base + offset, size - offset));
  };
  if (size >= sizeof(DEVNAMES)) {
    n.Driver = get(dn->wDriverOffset);
    n.Device = get(dn->wDeviceOffset);
    n.Port = get(dn->wOutputOffset);
  }
  GlobalUnlock(h);
  return n;
}

}  // namespace

bool PrintDialog::Execute(HWND Owner) {
  Printer& printer = Printer::Instance();
  PRINTDLGA pd = {};
  pd.lStructSize = sizeof pd;
  pd.hwndOwner = Owner;
  pd.Flags = PD_NOPAGENUMS | PD_NOSELECTION | PD_HIDEPRINTTOFILE | PD_USEDEVMODECOPIESANDCOLLATE;
  pd.nCopies = 1;
  if (printer.PrinterIndex() >= 0) pd.hDevNames = MakeDevNames(printer.GetPrinter());
  const BOOL ok = PrintDlgA(&pd);
  // Read right after the call. Zero after a false result means the user cancelled.
  const DWORD error = ok ? 0 : CommDlgExtendedError();
  // Read before the block is freed on the next line.
  PrinterDeviceNames chosen = ok ? ReadDevNames(pd.hDevNames) : PrinterDeviceNames{};
  if (pd.hDevNames != nullptr) GlobalFree(pd.hDevNames);
  if (!ok) {
    if (pd.hDevMode != nullptr) GlobalFree(pd.hDevMode);
    if (error != 0) throw EPrinter("The print dialog failed (error " + std::to_string(error) + ").");
    return false;
  }
  // OK with no device name counts as a failure, not a cancel.
  if (chosen.Device.empty()) {
    if (pd.hDevMode != nullptr) GlobalFree(pd.hDevMode);
    throw EPrinter("The print dialog returned no printer.");
  }
  printer.SetPrinter(chosen, pd.hDevMode);
  return true;
}
