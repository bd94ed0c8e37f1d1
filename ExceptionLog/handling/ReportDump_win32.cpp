#include "ExceptionLog/handling/ReportDump.h"

#include <algorithm>
#include <atomic>

#include "ExceptionLog/base/Guard.h"
#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/handling/ExceptionLog.h"
#include "ExceptionLog/report/archive/MiniDump.h"

namespace cv {

namespace {

std::atomic<TMiniDumpKind> g_dumpKind{TMiniDumpKind::None};

// The password fields of an options object; their texts are blanked in place (the
// object owns them, so the buffers are its own).
void AddSecrets(TCorvaneModuleOptions& o, std::vector<std::string*>& out) {
  for (const std::string* s : {&o.SmtpPassword(), &o.ZipPassword(), &o.WebPassword(), &o.ProxyPassword(),
                               &o.TrackerPassword()})
    out.push_back(const_cast<std::string*>(s));
}

}  // namespace

void SetMiniDumpKind(TMiniDumpKind kind) { g_dumpKind.store(kind); }

TMiniDumpKind MiniDumpKind() { return g_dumpKind.load(); }

void LoadRunningExtensions(std::uintptr_t module) {
  TModuleExtensions extensions;
  std::string error;
  const std::optional<bool> read = LoadModuleExtensions(module, extensions, error);
  if (read.has_value() && !*read) {
    ReportInternalError("ExceptionLog.Init", "the module's CVEXT cannot be read: " + error);
    return;
  }
  SetMiniDumpKind(extensions.MiniDump);
}

std::string WriteReportDump(const TCurrentException& exception, const std::string& folder,
                            const std::vector<TCorvaneModuleOptions*>& secretHolders) {
  TMiniDumpRequest request;
  request.Kind = MiniDumpKind();
  request.FileName = PathInFolder(folder, kMiniDumpFileName);
  request.ThreadId = exception.ThreadId;
  request.ExceptionCode = exception.OSCode;
  request.ExceptionAddress = exception.Address;
  request.HasRegisters = exception.HasRegisters;
  request.Registers = exception.Registers;
  for (TCorvaneModuleOptions* o : secretHolders)
    if (o != nullptr) AddSecrets(*o, request.Secrets);
  // Only the texts the options hold now can be kept out; copies an earlier step left in
  // freed heap blocks cannot. So with a password set, the dump never takes the heap.
  if (request.Kind == TMiniDumpKind::WithHeap &&
      std::any_of(request.Secrets.begin(), request.Secrets.end(), [](const std::string* s) { return !s->empty(); })) {
    request.Kind = TMiniDumpKind::Small;
    Warning(eeNone, "MiniDump", "A password is set: the dump is written without the heap.");
  }
  const TMiniDumpResult result = WriteMiniDump(request);
  if (result.Written) return request.FileName;
  if (request.Kind != TMiniDumpKind::None) Warning(eeNone, "MiniDump", "No minidump: " + result.Error + ".");
  return std::string();
}

}  // namespace cv
