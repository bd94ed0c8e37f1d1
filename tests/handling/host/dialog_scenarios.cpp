// The test host's dialog scenarios: a real fault in a click handler while the options
// name a dialog, so that the driver (tests/handling/dialog_test.cpp) reads, pictures
// and clicks the presentation. The driver varies the options through environment
// variables CV_DIALOG_<FIELD> (decimal), applied to the running options before the
// fault. What the presentation chose is written to events.txt as
//   choices|<send>|<screenshot>|<copy>|<terminate>
// after the dialog, "custom" when the custom button's handler ran, and
// "terminate|<action>" when the terminate request's notification came.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ExceptionLog/handling/ExceptionLog.h"
#include "ExceptionLog/ui/ExceptionDialog.h"
#include "runtime/Application.h"
#include "runtime/Controls.h"

namespace {

std::string g_dialogFolder;

void DialogEvent(const std::string& line) {
  if (FILE* f = std::fopen((g_dialogFolder + "\\events.txt").c_str(), "ab")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

volatile int* volatile g_nullish = reinterpret_cast<int*>(0x10);
__attribute__((noinline)) void FaultHere() { *g_nullish = 2; }

void OnDialogAction(cv::TCorvaneExceptionRecord& record, std::uint8_t action, bool& execute) {
  if (record.DialogChoices == nullptr) return;
  const cv::TDialogChoices& r = *record.DialogChoices;
  if (action == cv::ExceptionAction::ShowDialogAfter)
    DialogEvent("choices|" + std::to_string(r.SendChosen) + "|" + std::to_string(r.ScreenshotChosen) + "|" +
                std::to_string(r.CopyChosen) + "|" + std::to_string(r.TerminateRequest));
  if (action == cv::ExceptionAction::TerminateBefore) {
    DialogEvent("terminate|" + std::to_string(r.TerminateRequest));
    // "keep" in the environment withdraws the request: the program goes on.
    char keep[8] = {};
    if (GetEnvironmentVariableA("CV_DIALOG_KEEP_RUNNING", keep, sizeof keep) != 0) execute = false;
  }
}

void OnCustomButton(cv::TCorvaneExceptionRecord&, bool& close) {
  DialogEvent("custom");
  close = true;
}

bool EnvNumber(const char* name, long& value) {
  char text[32] = {};
  if (GetEnvironmentVariableA(name, text, sizeof text) == 0) return false;
  value = std::strtol(text, nullptr, 0);
  return true;
}

void ApplyOptionsFromEnvironment(cv::TCorvaneModuleOptionsEx& o) {
  long v = 0;
  if (EnvNumber("CV_DIALOG_DIALOGTYPE", v)) o.SetDialogType(static_cast<std::uint8_t>(v));
  if (EnvNumber("CV_DIALOG_DIALOGOPTIONS", v)) o.SetDialogOptions(static_cast<std::uint16_t>(v));
  if (EnvNumber("CV_DIALOG_EMAILSENDMODE", v)) o.SetEmailSendMode(static_cast<std::uint8_t>(v));
  if (EnvNumber("CV_DIALOG_SENDOPTIONS", v)) o.SetSendOptions(static_cast<std::uint16_t>(v));
  if (EnvNumber("CV_DIALOG_BEHAVIOUROPTIONS", v)) o.SetBehaviourOptions(static_cast<std::uint16_t>(v));
  if (EnvNumber("CV_DIALOG_LOGOPTIONS", v)) o.SetLogOptions(static_cast<std::uint8_t>(v));
  if (EnvNumber("CV_DIALOG_DETAILSSTARTPAGE", v)) o.SetDetailsStartPage(static_cast<std::uint8_t>(v));
  if (EnvNumber("CV_DIALOG_TERMINATEAFTERERRORS", v)) o.SetTerminateAfterErrors(static_cast<std::int32_t>(v));
  if (EnvNumber("CV_DIALOG_TERMINATEACTION", v)) o.SetTerminateAction(static_cast<std::uint8_t>(v));
  if (EnvNumber("CV_DIALOG_AUTOCLOSESECONDS", v)) o.SetAutoCloseSeconds(static_cast<std::int32_t>(v));
  char url[256] = {};
  if (GetEnvironmentVariableA("CV_DIALOG_SUPPORTURL", url, sizeof url) != 0) o.SetSupportUrl(url);
}

class TDialogHostForm : public Form {
 public:
  TDialogHostForm() : Form("TDialogHostForm", "Corvane dialog host", 40, 40, 300, 160), Crash(*this, 101, 10, 10, 120, 30, "Crash") {}
  Button Crash;

 protected:
  LRESULT WndProc(UINT Msg, WPARAM WParam, LPARAM LParam) override {
    if (Msg == WM_APP + 1) {
      // One click per fault; the form closes after the last handling.
      for (WPARAM i = 0; i < WParam; ++i) SendMessageA(Crash.Handle(), BM_CLICK, 0, 0);
      PostMessageA(Handle(), WM_CLOSE, 0, 0);
      return 0;
    }
    return Form::WndProc(Msg, WParam, LParam);
  }
};

}  // namespace

// Runs a dialog scenario; -1 when scenario is none of them.
int RunDialogScenario(const std::string& scenario, const std::string& folder) {
  if (scenario != "dialog_fault" && scenario != "dialog_two_faults") return -1;
  g_dialogFolder = folder;
  cv::TGlobalHandlers& handlers = cv::GlobalHandlers();
  handlers.ExceptionActionNotify = &OnDialogAction;
  handlers.CustomButtonClick = &OnCustomButton;
  if (cv::TCorvaneModuleOptionsEx* options = cv::RunningOptions()) ApplyOptionsFromEnvironment(*options);
  Application* app = Application::Instance();
  if (app == nullptr) return 3;
  TDialogHostForm form;
  form.Crash.OnClick = [](Control*) { FaultHere(); };
  form.Show();
  PostMessageA(form.Handle(), WM_APP + 1, scenario == "dialog_two_faults" ? 2 : 1, 0);
  app->Run(form);
  DialogEvent("ended");
  return 0;
}
