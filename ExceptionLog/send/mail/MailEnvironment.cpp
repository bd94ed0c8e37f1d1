/*
 * Gives the system mail environment its file checks, file reads and environment-variable expansion
 * by forwarding each to the shared SystemPlatform object. SystemMailEnvironment hands every caller
 * the same single instance.
 */
#include "ExceptionLog/base/Platform.h"
#include "ExceptionLog/send/mail/MailMessage.h"

namespace cv {

bool TSystemMailEnvironment::FileExists(const std::string& path) { return SystemPlatform().CanUse(path, true); }

std::string TSystemMailEnvironment::ReadFile(const std::string& path) {
  return SystemPlatform().ReadWholeFile(path);
}

std::string TSystemMailEnvironment::ExpandEnvironment(std::string_view text) {
  return SystemPlatform().ExpandEnvironment(text);
}

TMailEnvironment& SystemMailEnvironment() {
  // The instance is created on first use and never deleted, so no static destructor ever runs for
  // it.
  static TSystemMailEnvironment& environment = *new TSystemMailEnvironment();
  return environment;
}

}  // namespace cv
