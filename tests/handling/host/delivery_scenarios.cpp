// The test host's delivery scenarios: a fault with sending on whose message box is
// noted and answered ("send"), and a fault delivered by SMTP as the test sets it up
// ("deliver").
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ExceptionLog/core/manager/ExceptionManager.h"
#include "ExceptionLog/handling/ExceptionLog.h"
#include "ExceptionLog/send/delivery/DeliverySystem.h"
#include "tests/handling/host/host.h"
#include "tests/support/ScreenGrab.h"

namespace host {
namespace {

// Every visible dialog window of this process, in z-order.
BOOL CALLBACK ListOwnDialogs(HWND wnd, LPARAM list) {
  char cls[32] = {};
  DWORD pid = 0;
  GetWindowThreadProcessId(wnd, &pid);
  GetClassNameA(wnd, cls, sizeof cls);
  if (pid == GetCurrentProcessId() && std::strcmp(cls, "#32770") == 0 && IsWindowVisible(wnd))
    reinterpret_cast<std::vector<HWND>*>(list)->push_back(wnd);
  return TRUE;
}

BOOL CALLBACK FindOwnMessageBox(HWND wnd, LPARAM found) {
  char cls[32] = {};
  DWORD pid = 0;
  GetWindowThreadProcessId(wnd, &pid);
  GetClassNameA(wnd, cls, sizeof cls);
  if (pid != GetCurrentProcessId() || std::strcmp(cls, "#32770") != 0 || !IsWindowVisible(wnd)) return TRUE;
  *reinterpret_cast<HWND*>(found) = wnd;
  return FALSE;
}

// A fault with sending on: the report's files are made in the temporary folder the
// test names (CV_HOST_TEMP, set before anything asks for it). A helper thread answers
// the message box and notes where the form and the box were.
int SendScenario(THostApplication& app) {
  THostForm form;
  form.Crash.OnClick = [](Control*) { WriteToAddress16(); };
  form.Show();
  RECT r{};
  GetWindowRect(form.Handle(), &r);
  Trace("form|" + std::to_string(r.left) + "|" + std::to_string(r.top) + "|" + std::to_string(r.right) + "|" +
        std::to_string(r.bottom));
  std::atomic<bool> done{false};
  std::thread answer([&done] {
    while (!done) {
      HWND box = nullptr;
      EnumWindows(&FindOwnMessageBox, reinterpret_cast<LPARAM>(&box));
      if (box != nullptr) {
        cvtest::WaitPainted(box);  // painted and on the screen before it goes
        RECT b{};
        GetWindowRect(box, &b);
        Trace("box|" + std::to_string(b.left) + "|" + std::to_string(b.top) + "|" + std::to_string(b.right) + "|" +
              std::to_string(b.bottom));
        PostMessageA(box, WM_COMMAND, IDOK, 0);
        return;
      }
      Sleep(50);
    }
  });
  PostMessageA(form.Handle(), kClickMessage, 1, 0);
  app.Run(form);
  done = true;
  answer.join();
  return 0;
}

// A fault delivered by SMTP as the test sets it up: the server's port, the send and
// behaviour options and the reply time-out come from the environment
// (CV_DELIVER_PORT, CV_DELIVER_SEND, CV_DELIVER_BEHAVIOUR, CV_DELIVER_TIMEOUT_MS), as
// do the recipients (CV_DELIVER_TO), a file attached (CV_DELIVER_ATTACH), the number
// of faults (CV_DELIVER_CLICKS) and how
// long the end waits for a report on its way (CV_DELIVER_END_WAIT_MS);
// CV_DELIVER_RETRIES error notifications answer "retry". A helper thread notes and
// answers the boxes; the trace holds how long the faults' handling took.
std::atomic<int> g_retriesLeft{0};

void OnError(cv::TCorvaneExceptionRecord&, std::uint8_t action, bool& retry) {
  Event("error|" + std::to_string(action));
  retry = g_retriesLeft-- > 0;
}

unsigned long EnvironmentNumber(const char* name, unsigned long otherwise) {
  char text[32] = {};
  if (GetEnvironmentVariableA(name, text, sizeof text) == 0) return otherwise;
  return std::strtoul(text, nullptr, 0);
}

int DeliverScenario(THostApplication& app) {
  // The instance a restart started notes that it runs and ends at once.
  if (GetEnvironmentVariableA("CV_HOST_RESTARTED", nullptr, 0) != 0) {
    Trace("restarted|" + std::to_string(GetTickCount64()));
    return 0;
  }
  cv::TCorvaneModuleOptionsEx& options = *cv::RunningOptions();
  // CV_DELIVER_RESTART: the first fault asks for a restart (the error limit of one).
  if (GetEnvironmentVariableA("CV_DELIVER_RESTART", nullptr, 0) != 0) {
    options.SetErrorsAction(2);
    options.SetErrorsLimit(1);
    SetEnvironmentVariableA("CV_HOST_RESTARTED", "1");
  }
  options.SetSmtpPort(static_cast<std::uint16_t>(EnvironmentNumber("CV_DELIVER_PORT", 1)));
  options.SetSendOptions(static_cast<std::uint16_t>(EnvironmentNumber("CV_DELIVER_SEND", options.SendOptions())));
  options.SetBehaviourOptions(
      static_cast<std::uint16_t>(EnvironmentNumber("CV_DELIVER_BEHAVIOUR", options.BehaviourOptions())));
  cv::SetDeliveryTimeoutMs(static_cast<std::uint32_t>(EnvironmentNumber("CV_DELIVER_TIMEOUT_MS", 30000)));
  g_retriesLeft = static_cast<int>(EnvironmentNumber("CV_DELIVER_RETRIES", 0));
  cv::SetQueuedWorkEndWaitMs(static_cast<std::uint32_t>(EnvironmentNumber("CV_DELIVER_END_WAIT_MS", 30000)));
  char to[128] = {};
  if (GetEnvironmentVariableA("CV_DELIVER_TO", to, sizeof to) != 0) options.SetEmailAddresses(to);
  char attach[MAX_PATH] = {};
  if (GetEnvironmentVariableA("CV_DELIVER_ATTACH", attach, sizeof attach) != 0) options.SetAttachedFiles(attach);
  cv::GlobalHandlers().ExceptionErrorNotify = &OnError;
  std::atomic<bool> done{false};
  std::thread answer([&done] {
    std::string lastStatus;
    while (!done) {
      std::vector<HWND> dialogs;
      EnumWindows(&ListOwnDialogs, reinterpret_cast<LPARAM>(&dialogs));
      for (HWND dialog : dialogs) {
        if (GetDlgItem(dialog, 101) != nullptr) {
          // The send-progress window (its progress bar tells it from a box, also before
          // its caption is set): its status lines as they change, never answered.
          char status[256] = {};
          GetDlgItemTextA(dialog, 100, status, sizeof status);
          if (status != lastStatus) Trace(std::string("progress|") + status);
          lastStatus = status;
        } else if (GetDlgItem(dialog, 0xFFFF) != nullptr) {
          char text[256] = {};
          GetDlgItemTextA(dialog, 0xFFFF, text, sizeof text);
          Trace(std::string("box|") + text);
          PostMessageA(dialog, WM_COMMAND, IDOK, 0);
          while (IsWindow(dialog)) Sleep(20);
        }
      }
      Sleep(20);
    }
  });
  // CV_DELIVER_UNCAUGHT: nothing catches the fault's exception; the process ends
  // after its report.
  if (GetEnvironmentVariableA("CV_DELIVER_UNCAUGHT", nullptr, 0) != 0) {
    done = true;
    answer.join();
    Trace("throwing|" + std::to_string(GetTickCount64()));
    throw EBase("nothing catches this");
  }
  const ULONGLONG start = GetTickCount64();
  const int clicks = static_cast<int>(EnvironmentNumber("CV_DELIVER_CLICKS", 1));
  const int result = RunWindow(app, clicks, [] { WriteToAddress16(); });
  Trace("handled_ms|" + std::to_string(GetTickCount64() - start));
  Trace("window_closed|" + std::to_string(GetTickCount64()));
  done = true;
  answer.join();
  return result;
}

}  // namespace

THostScenarioTable DeliveryScenarios() {
  static constexpr THostScenario kScenarios[] = {
      {"send", SendScenario},
      {"deliver", DeliverScenario},
  };
  return Table(kScenarios);
}

}  // namespace host
