#include "app/Form1.h"

#include "app/Form1Ids.h"
#include "app/PaperFormats.h"
#include "runtime/Printers.h"

#include <winspool.h>

TForm1* Form1 = nullptr;

namespace {

// The chosen printer's driver, asked through DeviceCapabilitiesA with the device
// and port names and no device mode (the driver's defaults).
class DriverCapabilities : public PaperCapabilities {
 public:
  explicit DriverCapabilities(const PrinterDeviceNames& Names) : names_(Names) {}
  std::int32_t Query(std::uint16_t Capability, void* Output) override {
    return DeviceCapabilitiesA(names_.Device.c_str(), names_.Port.c_str(), Capability, static_cast<LPSTR>(Output),
                               nullptr);
  }

 private:
  const PrinterDeviceNames& names_;
};

FontSpec MakeFont(const char* Name, int Height, bool Bold, ColorValue Color) {
  FontSpec f;
  f.Name = Name;
  f.Height = Height;
  f.Bold = Bold;
  f.Color = Color;
  return f;
}

}  // namespace

// The window's layout: positions and sizes in pixels at 96 dots per inch, font
// heights as character heights. Controls are made in tab order (Button1, Memo1,
// Memo2); the labels take no focus.
TForm1::TForm1()
    : Form(kForm1ClassName, kForm1Caption, 181, 132, 758, 627),
      Button1(*this, kIdButton1, 24, 8, 145, 25, "Choose a printer"),
      Label3(*this, kIdLabel3, 176, 8, 63, 23, "Label3", /*Visible=*/false),
      Label2(*this, kIdLabel2, 104, 40, 153, 24, "Supported formats"),
      Label1(*this, kIdLabel1, 424, 48, 67, 24, "Lumetta"),
      Memo1(*this, kIdMemo1, 112, 72, 289, 505),
      Memo2(*this, kIdMemo2, 424, 72, 273, 505) {
  SetFont(MakeFont("MS Sans Serif", 11, false, kWindowTextColor));
  Button1.SetFont(MakeFont("MS Serif", 16, true, kPurple));
  Label3.SetFont(MakeFont("Tahoma", 19, true, RGB(128, 255, 255)));
  Label3.SetColor(RGB(0, 0, 160));
  Label2.SetFont(MakeFont("MS Sans Serif", 19, false, kWindowTextColor));
  Label1.SetFont(MakeFont("MS Sans Serif", 19, false, kWindowTextColor));
  Memo1.SetFont(MakeFont("Tahoma", 13, false, kNavy));
  Memo2.SetFont(MakeFont("Tahoma", 13, false, RGB(0, 128, 64)));
  Button1.OnClick = [this](Control* Sender) { Button1Click(Sender); };
}

void TForm1::Button1Click(Control* Sender) {
  (void)Sender;
  Printer& printer = Printer::Instance();
  printer.SetToDefaultPrinter();
  if (!PrintDialog1.Execute(Handle())) return;

  // The name by which the printer list shows the chosen printer.
  const int index = printer.PrinterIndex();
  const PrinterDeviceNames names = printer.GetPrinter();
  const auto& list = printer.Printers();
  Label3.SetText(index >= 0 && static_cast<std::size_t>(index) < list.size() ? list[static_cast<std::size_t>(index)]
                                                                              : names.Device);
  Label3.SetVisible(true);

  DriverCapabilities driver(names);
  std::optional<PaperListing> papers = ListPapers(driver);
  if (!papers) return;  // no papers, or the driver failed: the lists stay as they were

  Memo1.Clear();
  Memo2.Clear();
  for (const std::string& name : papers->Names) Memo1.Append(name);
  for (const std::string& tag : papers->Tags) Memo2.Append(tag);
}
