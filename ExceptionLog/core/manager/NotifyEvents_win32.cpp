/*
 * Delivers each notification event to its handlers in a fixed order. First comes the same-named
 * export of the module that holds the exception address, when that is another module. Then come
 * the registered components, newest first, and last the global procedure. Every handler works on a
 * copy of the value, so one that throws leaves the value as the previous handler left it. The
 * extern "C" exports at the end let another module run this module's handlers with its own record,
 * and a thread-local flag set during those calls keeps them from reaching out to any foreign
 * export again.
 */
#include "ExceptionLog/core/manager/NotifyEvents.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "ExceptionLog/base/Platform.h"
#include "ExceptionLog/core/manager/ExceptionManager.h"

namespace cv {

namespace {

// Held only to add, remove or copy the component list, never while a handler runs, so a handler
// can make or destroy components without deadlocking on it.
std::mutex g_componentsLock;
std::vector<TEventsComponent*>& Components() {
  // Allocated with new and never deleted, so the list is never destroyed at exit and components
  // destroyed late still find it.
  static std::vector<TEventsComponent*>& list = *new std::vector<TEventsComponent*>();
  return list;
}

// Every raise function reads this before anything else; while it is false they return their
// starting value and call nothing.
std::atomic<bool> g_eventsEnabled{true};
// Set while another module's call of an exported event function runs here: that
// module's own export must not be called back.
thread_local bool t_fromExport = false;

// A handler's call: it works on a copy of the value, which is kept only when the
// handler returns normally.
template <class T, class Call>
void CallKeeping(T& value, Call&& call) {
  // The handler gets the copy, so a half-filled vector or string from a throwing handler is never
  // kept.
  T copy = value;
  try {
    call(copy);
    value = std::move(copy);
  } catch (...) {
    // A handler's exception is dropped with what it was about to set.
  }
}

// The exported event function `name` of the module the exception arose in, when that
// is another module than the running one.
FARPROC ForeignExport(const TCorvaneExceptionRecord* record, const char* name) {
  // A null address also covers the password event, which has no record; while an export call runs
  // on this thread, no foreign export is tried at all.
  if (t_fromExport || record == nullptr || record->ExceptionAddress == nullptr) return nullptr;
  HMODULE module = nullptr;
  // UNCHANGED_REFCOUNT takes no reference on the module, so nothing has to be released afterwards.
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCSTR>(record->ExceptionAddress), &module) ||
      module == nullptr)
    return nullptr;
  // The running module's own handlers run next as local handlers, so calling its export as well
  // would run them a second time.
  if (reinterpret_cast<std::uintptr_t>(module) == SystemPlatform().RunningModuleHandle()) return nullptr;
  return GetProcAddress(module, name);
}

template <class F>
F ExportAs(FARPROC p) {
  // The signature named by F is not checked against the export; the caller must match what the
  // other module exports.
  return reinterpret_cast<F>(reinterpret_cast<void*>(p));
}

// Steps after the foreign export: the components from the last made to the first,
// then the global procedure. `component` calls one component's handler (when it has
// one); `global` calls the global procedure (when set).
template <class ComponentCall, class GlobalCall>
void RunLocalHandlers(ComponentCall&& component, GlobalCall&& global) {
  // The copy lets the lock go before any handler runs.
  std::vector<TEventsComponent*> list;
  {
    std::lock_guard<std::mutex> lock(g_componentsLock);
    list = Components();
  }
  // Components are appended when made, so walking in reverse visits the newest first.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    TEventsComponent* c = *it;
    const std::function<void()> run = [&component, c] { component(*c); };
    // A component with RunOnFaultingThread set to false runs right here, on whatever thread raised
    // the event.
    if (c->RunOnFaultingThread)
      RunOnFaultingThread(run);
    else
      run();
  }
  // The global procedure always goes through RunOnFaultingThread, whatever the components asked
  // for.
  RunOnFaultingThread([&global] { global(); });
}

// One event with a single value: the foreign export, then the local handlers.
template <class T, class ExportFn, class ComponentFn, class GlobalFn>
T Raise(TCorvaneExceptionRecord* record, T value, const char* exportName, ExportFn&& callExport,
        ComponentFn&& componentHandler, GlobalFn&& globalHandler) {
  if (!g_eventsEnabled.load()) return value;
  if (FARPROC fn = ForeignExport(record, exportName))
    RunOnFaultingThread([&] { CallKeeping(value, [&](T& v) { callExport(fn, v); }); });
  RunLocalHandlers(
      [&](TEventsComponent& c) {
        // componentHandler returns the member std::function by reference, and an empty one tests
        // false, so components without this handler are skipped.
        if (auto& h = componentHandler(c)) CallKeeping(value, [&](T& v) { h(*record, v); });
      },
      [&] {
        if (auto h = globalHandler(GlobalHandlers())) CallKeeping(value, [&](T& v) { h(*record, v); });
      });
  return value;
}

}  // namespace

// Uses the same never-freed static as Components(), so the handlers stay readable during exit.
TGlobalHandlers& GlobalHandlers() {
  static TGlobalHandlers& handlers = *new TGlobalHandlers();
  return handlers;
}

// Registration happens in the constructor, so the order in which components are made sets the
// reversed call order.
TEventsComponent::TEventsComponent() {
  std::lock_guard<std::mutex> lock(g_componentsLock);
  Components().push_back(this);
}

TEventsComponent::~TEventsComponent() {
  std::lock_guard<std::mutex> lock(g_componentsLock);
  auto& list = Components();
  // Erase-remove deletes every entry equal to this pointer, so a destroyed component is never
  // called again.
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

void SetEventsEnabled(bool enabled) { g_eventsEnabled.store(enabled); }

// ---- the events ------------------------------------------------------------------

using TBoolExport = void (*)(TCorvaneExceptionRecord*, bool*);
using TActionExport = void (*)(TCorvaneExceptionRecord*, std::uint8_t, bool*);
using TLinesExport = void (*)(TCorvaneExceptionRecord*, std::vector<std::string>*);

// Handle starts true. handledByProgram picks both the export name and the member, so the two
// notify events never share handlers.
bool RaiseExceptionNotify(TCorvaneExceptionRecord& record, bool handledByProgram) {
  return Raise<bool>(
      &record, true,
      handledByProgram ? "Corvane_HandledExceptionNotifyEvent" : "Corvane_ExceptionNotifyEvent",
      [&](FARPROC fn, bool& v) { ExportAs<TBoolExport>(fn)(&record, &v); },
      [handledByProgram](TEventsComponent& c) -> auto& {
        return handledByProgram ? c.OnHandledExceptionNotify : c.OnExceptionNotify;
      },
      [handledByProgram](TGlobalHandlers& g) {
        return handledByProgram ? g.HandledExceptionNotify : g.ExceptionNotify;
      });
}

namespace {

// The action and error events: a value with the action code beside it.
bool RaiseAction(TCorvaneExceptionRecord& record, std::uint8_t action, bool value, const char* exportName,
                 std::function<void(TCorvaneExceptionRecord&, std::uint8_t, bool&)> TEventsComponent::*member,
                 void (*TGlobalHandlers::*global)(TCorvaneExceptionRecord&, std::uint8_t, bool&)) {
  // The member pointers pick which handler of each component and which global procedure this event
  // uses; the action code is passed to every handler unchanged.
  if (!g_eventsEnabled.load()) return value;
  if (FARPROC fn = ForeignExport(&record, exportName))
    RunOnFaultingThread([&] {
      CallKeeping(value, [&](bool& v) { ExportAs<TActionExport>(fn)(&record, action, &v); });
    });
  RunLocalHandlers(
      [&](TEventsComponent& c) {
        if (c.*member) CallKeeping(value, [&](bool& v) { (c.*member)(record, action, v); });
      },
      [&] {
        if (auto h = GlobalHandlers().*global) CallKeeping(value, [&](bool& v) { h(record, action, v); });
      });
  return value;
}

}  // namespace

// Execute starts true: the step goes ahead unless some handler clears it.
bool RaiseExceptionActionNotify(TCorvaneExceptionRecord& record, std::uint8_t action) {
  return RaiseAction(record, action, true, "Corvane_ExceptionActionNotifyEvent",
                     &TEventsComponent::OnExceptionActionNotify, &TGlobalHandlers::ExceptionActionNotify);
}

// Retry starts false: a failed step is retried only if some handler sets it.
bool RaiseExceptionErrorNotify(TCorvaneExceptionRecord& record, std::uint8_t action) {
  return RaiseAction(record, action, false, "Corvane_ExceptionErrorNotifyEvent",
                     &TEventsComponent::OnExceptionErrorNotify, &TGlobalHandlers::ExceptionErrorNotify);
}

namespace {

void RaiseLines(TCorvaneExceptionRecord& record, std::vector<std::string>& lines, const char* exportName,
                std::function<void(TCorvaneExceptionRecord&, std::vector<std::string>&)> TEventsComponent::*member,
                TLinesRequestProc TGlobalHandlers::*global) {
  // Handlers append to the caller's vector in place, and each one sees what the earlier handlers
  // added.
  if (!g_eventsEnabled.load()) return;
  if (FARPROC fn = ForeignExport(&record, exportName))
    RunOnFaultingThread([&] {
      CallKeeping(lines, [&](std::vector<std::string>& v) { ExportAs<TLinesExport>(fn)(&record, &v); });
    });
  RunLocalHandlers(
      [&](TEventsComponent& c) {
        if (c.*member) CallKeeping(lines, [&](std::vector<std::string>& v) { (c.*member)(record, v); });
      },
      [&] {
        if (auto h = GlobalHandlers().*global) CallKeeping(lines, [&](std::vector<std::string>& v) { h(record, v); });
      });
}

}  // namespace

void RaiseCustomDataRequest(TCorvaneExceptionRecord& record, std::vector<std::string>& lines) {
  // Only custom data starts from an empty list; attached files and web fields keep what the caller
  // already put in.
  lines.clear();
  RaiseLines(record, lines, "Corvane_CustomDataRequestEventEx", &TEventsComponent::OnCustomDataRequest,
             &TGlobalHandlers::CustomDataRequest);
}

void RaiseAttachedFilesRequest(TCorvaneExceptionRecord& record, std::vector<std::string>& files) {
  RaiseLines(record, files, "Corvane_AttachedFilesRequestEvent", &TEventsComponent::OnAttachedFilesRequest,
             &TGlobalHandlers::AttachedFilesRequest);
}

void RaiseCustomWebFieldsRequest(TCorvaneExceptionRecord& record, std::vector<std::string>& fields) {
  RaiseLines(record, fields, "Corvane_CustomWebFieldsRequestEvent", &TEventsComponent::OnCustomWebFieldsRequest,
             &TGlobalHandlers::CustomWebFieldsRequest);
}

// The caller's closeDialog is the starting value, so with no handlers the dialog does what the
// caller chose.
bool RaiseCustomButtonClick(TCorvaneExceptionRecord& record, bool closeDialog) {
  return Raise<bool>(
      &record, closeDialog, "Corvane_CustomButtonClickEvent",
      [&](FARPROC fn, bool& v) { ExportAs<TBoolExport>(fn)(&record, &v); },
      [](TEventsComponent& c) -> auto& { return c.OnCustomButtonClick; },
      [](TGlobalHandlers& g) { return g.CustomButtonClick; });
}

std::string RaisePasswordRequest(TCorvaneExceptionRecord* record, std::string password) {
  // The password event never tries a foreign export, so a null record is allowed here.
  if (!g_eventsEnabled.load()) return password;
  RunLocalHandlers(
      [&](TEventsComponent& c) {
        if (c.OnPasswordRequest) CallKeeping(password, [&](std::string& v) { c.OnPasswordRequest(record, v); });
      },
      [&] {
        if (auto h = GlobalHandlers().PasswordRequest) CallKeeping(password, [&](std::string& v) { h(record, v); });
      });
  // Clipped to fit the one-byte length prefix: a 300-character password comes back as its first
  // 255 characters.
  if (password.size() > 255) password.resize(255);
  return password;
}

}  // namespace cv

// ---- exports -----------------------------------------------------------------------
//
// Another module of the process calls these with its own record: the record becomes
// the current one for the components and the global procedure of this module, and
// the values they set go back to the caller.

namespace {

// Saves and restores the earlier flag value, so nested export calls leave it as they found it.
struct TFromExport {
  bool previous;
  TFromExport() : previous(cv::t_fromExport) { cv::t_fromExport = true; }
  ~TFromExport() { cv::t_fromExport = previous; }
};

template <class T, class Fn>
void Exported(T* value, Fn&& run) {
  // A null value pointer means no handler runs at all.
  if (value == nullptr) return;
  TFromExport mark;
  // Works on a copy, so the caller's value changes only if the raise returns normally.
  T v = *value;
  try {
    run(v);
    *value = v;
  } catch (...) {
  }
}

// The Pascal-style buffer of the password events: a length byte, then the text.
std::string FromLengthPrefixed(const unsigned char* buffer, int size) {
  if (buffer == nullptr || size < 1) return std::string();
  // The length byte is limited by the buffer size: a length byte of 10 with size 6 reads 5
  // characters.
  const int n = std::min<int>(buffer[0], size - 1);
  return std::string(reinterpret_cast<const char*>(buffer + 1), static_cast<std::size_t>(n));
}

void ToLengthPrefixed(const std::string& text, unsigned char* buffer, int size) {
  if (buffer == nullptr || size < 1) return;
  // With 300 characters and size 256, n is 255. With size 1, only a zero length byte is written.
  const int n = std::min<int>({static_cast<int>(text.size()), 255, size - 1});
  buffer[0] = static_cast<unsigned char>(n);
  std::memcpy(buffer + 1, text.data(), static_cast<std::size_t>(n));
}

}  // namespace

#define CV_EXPORT extern "C" __declspec(dllexport)

CV_EXPORT void Corvane_ExceptionNotifyEvent(cv::TCorvaneExceptionRecord* Record, bool* Handle) {
  // The raise starts from true and is then ANDed with the caller's Handle, so this module can only
  // clear a true value, never set a false one.
  if (Record) Exported(Handle, [&](bool& v) { v = cv::RaiseExceptionNotify(*Record, false) && v; });
}

CV_EXPORT void Corvane_HandledExceptionNotifyEvent(cv::TCorvaneExceptionRecord* Record, bool* Handle) {
  if (Record) Exported(Handle, [&](bool& v) { v = cv::RaiseExceptionNotify(*Record, true) && v; });
}

CV_EXPORT void Corvane_ExceptionActionNotifyEvent(cv::TCorvaneExceptionRecord* Record, std::uint8_t Action,
                                                   bool* Execute) {
  if (Record) Exported(Execute, [&](bool& v) { v = cv::RaiseExceptionActionNotify(*Record, Action) && v; });
}

CV_EXPORT void Corvane_ExceptionErrorNotifyEvent(cv::TCorvaneExceptionRecord* Record, std::uint8_t Action,
                                                  bool* Retry) {
  // Retry is ORed instead, so a retry asked for by either side survives.
  if (Record) Exported(Retry, [&](bool& v) { v = cv::RaiseExceptionErrorNotify(*Record, Action) || v; });
}

CV_EXPORT void Corvane_CustomDataRequestEventEx(cv::TCorvaneExceptionRecord* Record, std::vector<std::string>* Lines) {
  // The mark is set before the null checks. Handler exceptions are already caught inside
  // RaiseLines, so no Exported wrapper is needed.
  TFromExport mark;
  if (Record && Lines) cv::RaiseCustomDataRequest(*Record, *Lines);
}

CV_EXPORT void Corvane_AttachedFilesRequestEvent(cv::TCorvaneExceptionRecord* Record,
                                                  std::vector<std::string>* Files) {
  TFromExport mark;
  if (Record && Files) cv::RaiseAttachedFilesRequest(*Record, *Files);
}

CV_EXPORT void Corvane_CustomWebFieldsRequestEvent(cv::TCorvaneExceptionRecord* Record,
                                                    std::vector<std::string>* Fields) {
  TFromExport mark;
  if (Record && Fields) cv::RaiseCustomWebFieldsRequest(*Record, *Fields);
}

CV_EXPORT void Corvane_CustomButtonClickEvent(cv::TCorvaneExceptionRecord* Record, bool* CloseDialog) {
  // Here the caller's value is the starting point and the result replaces it outright, unlike the
  // AND and OR combinations above.
  if (Record) Exported(CloseDialog, [&](bool& v) { v = cv::RaiseCustomButtonClick(*Record, v); });
}

CV_EXPORT void Corvane_PasswordRequestEvent(unsigned char* Buffer, int Size) {
  // The same buffer is both read and written: the password arrives length-prefixed and the
  // handlers' result is written back over it.
  ToLengthPrefixed(cv::RaisePasswordRequest(nullptr, FromLengthPrefixed(Buffer, Size)), Buffer, Size);
}

CV_EXPORT void Corvane_PasswordRequestEventEx(cv::TCorvaneExceptionRecord* Record, unsigned char* Buffer, int Size) {
  ToLengthPrefixed(cv::RaisePasswordRequest(Record, FromLengthPrefixed(Buffer, Size)), Buffer, Size);
}

#undef CV_EXPORT
