// Delivery of a report by SMTP: one session per recipient, through the server
// SmtpHost (with AUTH LOGIN when a user name or password is set) or, in direct mode,
// to each recipient's mail exchanger. Portable over the client socket; what the
// sessions show and warn goes through TSendFeedback, which the delivery run connects
// to the send-progress window and the library's warnings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ExceptionLog/core/manager/ErrorCode.h"
#include "ExceptionLog/core/options/ModuleOptions.h"
#include "ExceptionLog/send/mail/MailMessage.h"
#include "ExceptionLog/send/mail/MxLookup.h"

namespace cv {

// What a delivery shows and reports. Every operation does nothing by default.
class TSendFeedback {
 public:
  virtual ~TSendFeedback() = default;
  // The status line: a custom text ("Resolving DNS...", "Connecting with server...",
  // "Connected with server.", "Sending message...").
  virtual void Status(TCustomText /*text*/) {}
  virtual void Progress(int /*percent*/) {}
  virtual void Counter(int /*index*/, int /*total*/) {}
  // Whether the progress window is shown (then sends drive its bar).
  virtual bool ProgressShown() { return false; }
  virtual void CloseProgress() {}
  // Dispatches the thread's pending window messages when the report runs on the
  // faulting thread; nothing otherwise.
  virtual void PumpMessages() {}
  // A component's warning; an empty message stands for "General '<component>' error.".
  virtual void Warning(TCorvaneErrorCode /*code*/, const std::string& /*component*/, const std::string& /*message*/) {}
};

// The feedback given, or one that does nothing; the environment given, or the system's.
TSendFeedback& FeedbackOrSilent(TSendFeedback* feedback);
TMailEnvironment& EnvironmentOrSystem(TMailEnvironment* environment);

// Inside a catch block: the exception caught as a component's warning, its message
// when it carries one, else the general one.
void WarnCaughtException(TSendFeedback& feedback, TCorvaneErrorCode code, const std::string& component);

// What a delivery takes besides the message.
struct TMailContext {
  TSendFeedback* Feedback = nullptr;        // null: nothing shown or reported
  TMailEnvironment* Environment = nullptr;  // null: the system's
  TFileNameDecoration Decoration;
  std::uint32_t TimeoutMs = 30000;           // per reply; also the MX lookup's
  std::vector<TDnsServer> DnsServers;        // empty: DefaultDnsServers()
};

// The status texts' indexes.

// The recipients of a text: split at ",", ";" and line breaks, trimmed, empty pieces
// dropped.
std::vector<std::string> SplitRecipients(std::string_view recipients);
// Whether an address can go into "RCPT TO:<...>": no control character, "<" or ">".
bool UsableRecipient(std::string_view recipient);

// One session, one recipient. Never raises; a failure is a warning (eeEmailSMTPError).
bool SendMailSMTP(const std::string& sender, const std::string& host, const std::vector<std::string>& attachments,
                  const std::string& body, const std::string& subject, const std::string& recipient,
                  const std::string& user, const std::string& password, std::uint16_t port,
                  const TMailContext& context = {});

// A session per recipient, each after a failure of the one before; true when one of
// them delivered. Direct mode looks up each recipient's mail exchanger and never
// authenticates. Never raises.
bool SendMailToRecipients(bool direct, const std::string& sender, const std::string& host,
                          const std::vector<std::string>& attachments, const std::string& body,
                          const std::string& subject, const std::string& recipients, const std::string& user,
                          const std::string& password, std::uint16_t port, const TMailContext& context = {});

}  // namespace cv
