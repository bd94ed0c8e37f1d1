// The printer object: the list of the system's printers, the current printer and
// its device, driver and port names, and the system's default printer.
#pragma once

#include <windows.h>
// Before the class: winspool.h maps GetPrinter/SetPrinter to their A forms, and the
// methods below must get the same names wherever this header is seen.
#include <winspool.h>

#include <string>
#include <vector>

struct PrinterDeviceNames {
  std::string Device;
  std::string Driver;
  std::string Port;
};

class Printer {
 public:
  Printer();
  ~Printer();
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  // The program's printer object.
  static Printer& Instance();

  // Display names of the installed printers, as the spooler lists them (local
  // printers and connections). Read on first use; Refresh reads them again.
  const std::vector<std::string>& Printers();
  void Refresh();

  // Index of the current printer in Printers(); -1 when no printer is current
  // and the system has no default printer.
  int PrinterIndex();
  // Makes entry Index current; -1 makes the system's default printer current.
  // Throws EPrinter for an index out of range or when there is no default.
  void SetPrinterIndex(int Index);
  void SetToDefaultPrinter() { SetPrinterIndex(-1); }

  // Device, driver and port names of the current printer, and its device mode
  // (a movable global block owned by the printer object; may be null).
  PrinterDeviceNames GetPrinter(HGLOBAL* DeviceMode = nullptr);
  // Makes the named printer current (what the print dialog chose). The printer
  // object takes ownership of DeviceMode.
  void SetPrinter(const PrinterDeviceNames& Names, HGLOBAL DeviceMode);

  // The system's default printer's name; empty when there is none.
  static std::string DefaultPrinterName();

 private:
  void Select(int Index);
  void ReplaceDeviceMode(HGLOBAL DeviceMode);

  std::vector<std::string> printers_;
  std::vector<PrinterDeviceNames> devices_;
  bool listed_ = false;
  int index_ = -1;
  PrinterDeviceNames current_;
  HGLOBAL device_mode_ = nullptr;
};
