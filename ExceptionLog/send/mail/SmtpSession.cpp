/*
 * Sends a report by SMTP, one session per recipient, and reports progress and failures through
 * TSendFeedback. SendMailToRecipients expands the subject and body once and splits the recipient
 * list. For each recipient it uses either the given host or, in direct mode, the recipient's
 * looked-up mail exchanger without credentials, and then calls SendMailSMTP. SendMailSMTP composes
 * the message and runs the greeting, optional AUTH LOGIN, MAIL FROM, RCPT TO and DATA steps. Any
 * exception in a session becomes a warning and a false result.
 */
#include "ExceptionLog/send/mail/SmtpSession.h"

#include <exception>

#include "ExceptionLog/base/Codecs.h"
#include "ExceptionLog/send/mail/ClientSocket.h"

namespace cv {

namespace {

// What stands in the transcript for the password line.
constexpr std::string_view kHiddenPassword = "********";

// Every SMTP warning carries eeEmailSMTPError and the component "SMTP".
void WarnSmtp(TSendFeedback& feedback, const std::string& message) {
  feedback.Warning(eeEmailSMTPError, "SMTP", message);
}

// A control character or an angle bracket in "RCPT TO:<...>" could end the command
// and start another: such a recipient is refused with a warning.
bool RefusedRecipient(TSendFeedback& feedback, const std::string& recipient) {
  if (UsableRecipient(recipient)) return false;
  WarnSmtp(feedback, "Invalid recipient address: \"" + SingleLine(recipient) + "\".");
  return true;
}

}  // namespace

TSendFeedback& FeedbackOrSilent(TSendFeedback* feedback) {
  // Allocated once on first use and never deleted, so the reference stays valid while static
  // objects are destroyed. Its base operations do nothing.
  static TSendFeedback& silent = *new TSendFeedback();
  return feedback != nullptr ? *feedback : silent;
}

TMailEnvironment& EnvironmentOrSystem(TMailEnvironment* environment) {
  return environment != nullptr ? *environment : SystemMailEnvironment();
}

void WarnCaughtException(TSendFeedback& feedback, TCorvaneErrorCode code, const std::string& component) {
  try {
    // Rethrows the exception being handled so that its type can be tested, which is why this must
    // run inside a catch block. A non-std exception gives an empty message, which stands for the
    // general error.
    throw;
  } catch (const std::exception& e) {
    feedback.Warning(code, component, e.what());
  } catch (...) {
    feedback.Warning(code, component, std::string());
  }
}

std::vector<std::string> SplitRecipients(std::string_view recipients) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // With "<=", the piece after the last separator is read too. "a@x, b@y;;\r\nc@z" gives three
  // entries, and the empty pieces between ";;" and "\r\n" are dropped.
  while (start <= recipients.size()) {
    std::size_t end = recipients.find_first_of(",;\r\n", start);
    if (end == std::string_view::npos) end = recipients.size();
    std::string_view piece = recipients.substr(start, end - start);
    while (!piece.empty() && static_cast<unsigned char>(piece.front()) <= ' ') piece.remove_prefix(1);
    while (!piece.empty() && static_cast<unsigned char>(piece.back()) <= ' ') piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

bool UsableRecipient(std::string_view recipient) {
  for (char c : recipient) {
    const auto b = static_cast<unsigned char>(c);
    // Control codes below 32, DEL (127) and either angle bracket make the address unusable. An
    // empty address is refused as well.
    if (b < 32 || b == 127 || c == '<' || c == '>') return false;
  }
  return !recipient.empty();
}

bool SendMailSMTP(const std::string& sender, const std::string& host, const std::vector<std::string>& attachments,
                  const std::string& body, const std::string& subject, const std::string& recipient,
                  const std::string& user, const std::string& password, std::uint16_t port,
                  const TMailContext& context) {
  TSendFeedback& feedback = FeedbackOrSilent(context.Feedback);
  TMailEnvironment& environment = EnvironmentOrSystem(context.Environment);
  // Checked before connecting, so a bad recipient opens no socket.
  if (RefusedRecipient(feedback, recipient)) return false;
  bool sent = false;
  try {
    feedback.Status(TCustomText::ConnectingStatus);
    TCorvaneClientSMTP smtp(host, port, true, context.TimeoutMs);
    feedback.PumpMessages();
    smtp.Connect();
    feedback.PumpMessages();

    // The message is composed only after connecting, so an unreadable attachment's error lands in
    // the catch with the connection already open.
    const TSenderHeader from = BuildSenderHeader(sender, environment.OwnerName());
    const std::string message = BuildMailMessage(from.Header, recipient, subject, body, attachments, environment,
                                                 context.Decoration);
    const std::string local = SocketLocalHostName();
    // Pending window messages are dispatched before and after each command. shownAs, when given,
    // replaces the command's text where it is shown.
    auto command = [&](std::string_view text, std::initializer_list<int> codes,
                       std::string_view shownAs = std::string_view()) {
      feedback.PumpMessages();
      smtp.SendCommand(text, codes, shownAs);
      feedback.PumpMessages();
    };

    feedback.Status(TCustomText::ConnectedStatus);
    // With neither a user nor a password, plain HELO is sent. Either one alone switches to EHLO
    // and AUTH LOGIN, where the user and the password each go Base64-encoded on a line of their
    // own after a 334 prompt.
    if (user.empty() && password.empty()) {
      command("HELO " + local, {250});
      command("RSET", {250});
    } else {
      command("EHLO " + local, {250});
      command("RSET", {250});
      command("AUTH LOGIN", {334});
      command(Base64Encode(user), {334});
      command(Base64Encode(password), {235}, kHiddenPassword);
    }
    // The envelope takes the bare address, not the "From:" header value.
    command("MAIL FROM:<" + from.Bare + ">", {250});
    feedback.Status(TCustomText::SendingStatus);
    // 251 is accepted alongside 250.
    command("RCPT TO:<" + recipient + ">", {250, 251});
    command("DATA", {354});
    if (feedback.ProgressShown()) {
      // Position 512 of 2048 gives 25%, and a total of 0 shows 100. The handler holds feedback by
      // reference and is cleared once the data has gone out.
      smtp.OnSendProgress = [&feedback](TCorvaneClientSocket&, std::size_t position, std::size_t total) {
        feedback.Progress(total == 0 ? 100 : static_cast<int>(position * 100 / total));
      };
    }
    // SmtpDataText doubles leading dots and appends the final "."; 250 is the server's acceptance
    // of the whole message.
    command(SmtpDataText(message), {250});
    smtp.OnSendProgress = nullptr;
    // Set only after every command has completed.
    sent = true;
  } catch (...) {
    WarnCaughtException(feedback, eeEmailSMTPError, "SMTP");
  }
  return sent;
}

bool SendMailToRecipients(bool direct, const std::string& sender, const std::string& host,
                          const std::vector<std::string>& attachments, const std::string& body,
                          const std::string& subject, const std::string& recipients, const std::string& user,
                          const std::string& password, std::uint16_t port, const TMailContext& context) {
  TSendFeedback& feedback = FeedbackOrSilent(context.Feedback);
  bool anySent = false;
  try {
    TMailEnvironment& environment = EnvironmentOrSystem(context.Environment);
    // Expanded once and shared by every recipient's session.
    const std::string expandedSubject = environment.ExpandEnvironment(subject);
    const std::string expandedBody = environment.ExpandEnvironment(body);
    const std::vector<std::string> list = SplitRecipients(recipients);
    // Built once, so the system is not asked for its servers once per recipient.
    const std::vector<TDnsServer> servers = context.DnsServers.empty() ? DefaultDnsServers() : context.DnsServers;
    const int total = static_cast<int>(list.size());
    for (int i = 0; i < total; ++i) {
      const std::string& recipient = list[static_cast<std::size_t>(i)];
      feedback.Progress(0);
      // The counter is one-based: 1 of 3, 2 of 3 and so on.
      feedback.Counter(i + 1, total);
      // Before a direct lookup, which would ask for the unusable text's domain.
      if (direct && RefusedRecipient(feedback, recipient)) continue;
      std::string server = host, sessionUser = user, sessionPassword = password;
      if (direct) {
        feedback.Status(TCustomText::ResolvingStatus);
        try {
          server = ResolveMXHost(recipient, context.TimeoutMs, servers);
        } catch (const std::exception& e) {
          // One domain without a mail exchanger is that recipient's failure only.
          WarnSmtp(feedback, e.what());
          continue;
        }
        // Direct delivery goes to the recipient's mail exchanger and never authenticates.
        sessionUser.clear();
        sessionPassword.clear();
      }
      // Every recipient gets a session whatever the earlier ones returned; one success makes the
      // whole result true.
      if (SendMailSMTP(sender, server, attachments, expandedBody, expandedSubject, recipient, sessionUser,
                       sessionPassword, port, context))
        anySent = true;
    }
  } catch (...) {
    // Catches failures outside a single session, such as those from expansion, splitting or
    // reading the DNS servers.
    WarnCaughtException(feedback, eeEmailSMTPError, "SMTP");
  }
  // Closed on every path, including after a caught failure.
  feedback.CloseProgress();
  return anySent;
}

}  // namespace cv
