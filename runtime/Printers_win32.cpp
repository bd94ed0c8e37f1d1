/*
 * Keeps the spooler's printer names and one current printer with its device, driver and port names
 * and an owned device-mode block. The list is read lazily and reread by Refresh, which keeps the
 * current printer by name. Driver and port are queried on first selection and cached in devices_,
 * parallel to printers_. When nothing is current, PrinterIndex falls back to the system's default
 * printer.
 */
#include "runtime/Printers.h"

#include "runtime/Exception.h"
#include "runtime/SystemLibraries.h"

#include <winspool.h>

#include <cstring>

namespace {

// A printer's driver and port names from the spooler (level 2 information).
PrinterDeviceNames QueryDevice(const std::string& Name) {
  PrinterDeviceNames names;
  names.Device = Name;
  HANDLE h = nullptr;
  // When the printer cannot be opened or its information read, only the device name is filled.
  if (!WinSpool().OpenPrinterA(const_cast<char*>(Name.c_str()), &h, nullptr)) return names;
  DWORD need = 0;
  // The first call only reports the size needed; the check guards the cast below.
  GetPrinterA(h, 2, nullptr, 0, &need);
  if (need >= sizeof(PRINTER_INFO_2A)) {
    std::vector<BYTE> buf(need);
    if (GetPrinterA(h, 2, buf.data(), need, &need)) {
      const auto* info = reinterpret_cast<const PRINTER_INFO_2A*>(buf.data());
      if (info->pDriverName != nullptr) names.Driver = info->pDriverName;
      if (info->pPortName != nullptr) names.Port = info->pPortName;
    }
  }
  WinSpool().ClosePrinter(h);
  return names;
}

}  // namespace

Printer::Printer() = default;

Printer::~Printer() { ReplaceDeviceMode(nullptr); }

Printer& Printer::Instance() {
  static Printer printer;
  return printer;
}

void Printer::Refresh() {
  std::vector<std::string> list;
  const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
  DWORD need = 0, count = 0;
  // Level 4 returns names only; the first call sizes the buffer, and a need of 0 means no
  // printers.
  WinSpool().EnumPrintersA(flags, nullptr, 4, nullptr, 0, &need, &count);
  if (need > 0) {
    std::vector<BYTE> buf(need);
    if (!WinSpool().EnumPrintersA(flags, nullptr, 4, buf.data(), need, &need, &count))
      ThrowLastSystemError("Listing the printers");
    const auto* info = reinterpret_cast<const PRINTER_INFO_4A*>(buf.data());
    for (DWORD i = 0; i < count; ++i)
      if (info[i].pPrinterName != nullptr) list.emplace_back(info[i].pPrinterName);
  }
  // Keep the current printer current when it is still there.
  std::string current = index_ >= 0 ? printers_[static_cast<std::size_t>(index_)] : std::string();
  printers_ = std::move(list);
  // Cached driver and port names are dropped, so Select queries them again.
  devices_.assign(printers_.size(), PrinterDeviceNames{});
  listed_ = true;
  index_ = -1;
  // Example: with "B" current and a new list A, B, C, index_ becomes 1; if B is gone it stays -1.
  for (std::size_t i = 0; i < printers_.size() && !current.empty(); ++i)
    if (printers_[i] == current) index_ = static_cast<int>(i);
}

const std::vector<std::string>& Printer::Printers() {
  if (!listed_) Refresh();
  return printers_;
}

std::string Printer::DefaultPrinterName() {
  DWORD size = 0;
  // The first call reports the size, terminator included; 0 means no default printer.
  GetDefaultPrinterA(nullptr, &size);
  if (size == 0) return {};
  std::string name(size, '\0');
  if (!GetDefaultPrinterA(name.data(), &size)) return {};
  name.resize(std::strlen(name.c_str()));
  return name;
}

int Printer::PrinterIndex() {
  Printers();
  // With nothing current, the default printer is selected when it is in the list; otherwise -1
  // stays.
  if (index_ < 0) {
    const std::string def = DefaultPrinterName();
    for (std::size_t i = 0; i < printers_.size(); ++i)
      if (printers_[i] == def) {
        Select(static_cast<int>(i));
        break;
      }
  }
  return index_;
}

void Printer::SetPrinterIndex(int Index) {
  Printers();
  if (Index == -1) {
    const std::string def = DefaultPrinterName();
    if (def.empty()) throw EPrinter("There is no default printer.");
    for (std::size_t i = 0; i < printers_.size(); ++i)
      if (printers_[i] == def) {
        Select(static_cast<int>(i));
        return;
      }
    throw EPrinter("The default printer \"" + def + "\" is not in the printer list.");
  }
  if (Index < 0 || static_cast<std::size_t>(Index) >= printers_.size())
    throw EPrinter("Printer index " + std::to_string(Index) + " is out of range.");
  Select(Index);
}

void Printer::Select(int Index) {
  auto& dev = devices_[static_cast<std::size_t>(Index)];
  // An empty Device marks an entry not yet queried.
  if (dev.Device.empty()) dev = QueryDevice(printers_[static_cast<std::size_t>(Index)]);
  current_ = dev;
  // A different printer drops the old device mode; selecting the same one again keeps it.
  if (index_ != Index) ReplaceDeviceMode(nullptr);
  index_ = Index;
}

PrinterDeviceNames Printer::GetPrinter(HGLOBAL* DeviceMode) {
  if (PrinterIndex() < 0) throw EPrinter("There is no current printer.");
  if (DeviceMode != nullptr) *DeviceMode = device_mode_;
  return current_;
}

void Printer::SetPrinter(const PrinterDeviceNames& Names, HGLOBAL DeviceMode) {
  Printers();
  // With duplicate names the last match wins.
  int found = -1;
  for (std::size_t i = 0; i < printers_.size(); ++i)
    if (printers_[i] == Names.Device) found = static_cast<int>(i);
  if (found < 0) {
    // A printer the dialog knows but the list did not (added meanwhile).
    Refresh();
    for (std::size_t i = 0; i < printers_.size(); ++i)
      if (printers_[i] == Names.Device) found = static_cast<int>(i);
  }
  if (found < 0) {
    // The device mode is taken over even when the printer is refused, and the previous one is
    // freed.
    ReplaceDeviceMode(DeviceMode);
    throw EPrinter("The printer \"" + Names.Device + "\" is not in the printer list.");
  }
  // The dialog's names replace the cached query for that entry.
  devices_[static_cast<std::size_t>(found)] = Names;
  index_ = found;
  current_ = Names;
  ReplaceDeviceMode(DeviceMode);
}

void Printer::ReplaceDeviceMode(HGLOBAL DeviceMode) {
  // Handing back the block already held keeps it; any other value frees the old one first.
  if (device_mode_ != nullptr && device_mode_ != DeviceMode) GlobalFree(device_mode_);
  device_mode_ = DeviceMode;
}
