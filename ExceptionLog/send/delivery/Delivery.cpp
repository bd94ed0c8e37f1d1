/*
 * Sends one bug report through the channels the options switch on. Mail goes first when
 * EmailSendMode is non-zero, then the web upload or tracker when WebSendMode is non-zero; each
 * channel is wrapped in before/after actions and a retry loop the host drives. The host does every
 * file, network and UI step, while this code decides order, content and fallbacks. A scoped
 * TTemporaryFiles removes the built archive and the host's temporary files on every exit, unless
 * the archive was kept after a failed send.
 */
#include "ExceptionLog/send/delivery/Delivery.h"

#include <algorithm>
#include <exception>

#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/core/manager/NotifyEvents.h"
#include "ExceptionLog/report/archive/ArchiveList.h"
#include "ExceptionLog/send/web/WebRequest.h"

namespace cv {

namespace {

// Three CR LF pairs: two blank lines between the mail message and the appended report text.
constexpr char kLineBreaks3[] = "\r\n\r\n\r\n";

// Removes the report's temporary files when the run ends, however it ends.
class TTemporaryFiles {
 public:
  explicit TTemporaryFiles(TDeliveryHost& host) : host_(host) {}
  // Runs on every return path; exceptions are swallowed because a destructor throwing during
  // unwinding would call std::terminate.
  ~TTemporaryFiles() {
    try {
      if (!archive_.empty()) host_.RemoveFile(archive_);
      host_.RemoveTemporaryFiles();
    } catch (...) {
    }
  }
  void Archive(const std::string& path) { archive_ = path; }
  // Clearing the path leaves the moved archive in place; only the host's other temporary files are
  // removed.
  void Kept() { archive_.clear(); }

 private:
  TDeliveryHost& host_;
  std::string archive_;
};

bool SendEmail(const TDeliveryInput& in, TDeliveryHost& host, const std::vector<std::string>& attachments) {
  const TCorvaneModuleOptions& o = *in.Options;
  // A false before-action cancels this channel, which then counts as not sent.
  if (!host.Action(ExceptionAction::SendEmailBefore)) return false;
  bool sent = false;
  for (;;) {
    TMailParts mail;
    mail.Recipients = o.EmailAddresses();
    mail.Subject = o.EmailSubject();
    mail.Message = o.EmailMessage();
    mail.Body = o.LogInMessageBody() ? mail.Message + kLineBreaks3 + in.ReportText : mail.Message;
    mail.ReportText = in.ReportText;
    mail.Attachments = attachments;
    const std::uint8_t mode = o.EmailSendMode();
    // Modes 2 and 3 go over SMTP (mode 3 passes true to SendSmtp); every other non-zero mode tries
    // MAPI first.
    if (mode == 2 || mode == 3) {
      host.ShowProgress();
      sent = host.SendSmtp(mode == 3, mail);
      host.CloseProgress();
    } else {
      // A compose dialog the user cancelled is no sent report, and no reason to start
      // the mail program a second time.
      const TMapiOutcome mapi = host.SendMapi(mail);
      sent = mapi == TMapiOutcome::Sent || (mapi == TMapiOutcome::Failed && host.SendShell(mail));
    }
    if (sent || !host.RetryAfterError(ExceptionAction::SendEmailAfter)) break;
  }
  // The after-action runs whether or not the mail went; its result is ignored.
  host.Action(ExceptionAction::SendEmailAfter);
  return sent;
}

bool SendWeb(const TDeliveryInput& in, TDeliveryHost& host, const std::vector<std::string>& files,
             bool& closedIssueShown) {
  const TCorvaneModuleOptions& o = *in.Options;
  if (!host.Action(ExceptionAction::SendWebBefore)) return false;
  bool sent = false;
  for (;;) {
    host.ShowProgress();
    TWebParts web = WebPartsFromOptions(o);
    // Only upload modes 1 and 2 take extra form fields from the host, one name=value text per
    // line.
    if (web.Mode == 1 || web.Mode == 2) {
      std::vector<std::string> lines;
      host.WebFields(lines);
      for (const std::string& line : lines) {
        const std::size_t eq = line.find('=');
        // A line without '=' becomes a field with the whole line as name and an empty value;
        // "a=b=c" gives name "a" and value "b=c".
        web.Upload.Fields.emplace_back(line.substr(0, eq), eq == std::string::npos ? std::string() : line.substr(eq + 1));
      }
    }
    for (const std::string& file : files) {
      web.Upload.Paths.push_back(file);
      web.Upload.DisplayNames.push_back(DecoratedFileName(file, in.Decoration));
    }
    web.Tracker = in.Tracker;
    web.Tracker.Login = o.TrackerUserId();
    web.Tracker.Password = o.TrackerPassword();
    web.Tracker.Project = o.TrackerProject();
    web.Tracker.Category = o.TrackerArea();
    web.Tracker.AssignedTo = o.TrackerAssignedTo();
    web.Tracker.ExtraLogon = o.TrackerExtraText();
    // The tracker gets only the first file as its attachment.
    web.Tracker.Attachment = files.empty() ? std::string() : files.front();
    TWebChannelResult result;
    // Modes 1 and 2 with no file count as delivered without calling the host; other modes are sent
    // even with no files.
    if ((web.Mode == 1 || web.Mode == 2) && files.empty())
      result.Delivered = true;  // nothing to upload
    else
      result = host.SendWeb(web);
    host.CloseProgress();
    sent = result.Delivered;
    // Sticky across retries: once any attempt showed the closed-issue message, the final result
    // box is suppressed.
    closedIssueShown = closedIssueShown || result.ClosedIssueShown;
    if (sent || !host.RetryAfterError(ExceptionAction::SendWebAfter)) break;
  }
  host.Action(ExceptionAction::SendWebAfter);
  return sent;
}

std::string KeepArchive(const TDeliveryInput& in, TDeliveryHost& host, const std::string& archive) {
  // The plan is made from the folder's current names, so the new name avoids them and the prune
  // list counts the new archive.
  const TKeptArchivePlan plan = PlanKeptArchive(host.FolderFileNames(in.LogFolder), in.Decoration, in.ExceptionTime);
  const std::string target = in.LogFolder + plan.Name;
  if (!host.MoveFileTo(archive, target)) {
    host.Warning(eeLogError, "Delivery", "Cannot keep the report's archive as \"" + target + "\".");
    return {};
  }
  for (const std::string& old : plan.Prune) host.RemoveFile(in.LogFolder + old);
  return target;
}

}  // namespace

TDeliveryOutcome DeliverReport(const TDeliveryInput& in, TDeliveryHost& host) {
  const TCorvaneModuleOptions& o = *in.Options;
  TDeliveryOutcome outcome;
  TTemporaryFiles temporary(host);
  host.ClearWarning();
  // Stays true when neither channel is enabled, so no failure handling happens then.
  bool sent = true;
  bool closedIssueShown = false;
  std::string archive;
  if (o.EmailSendMode() != 0) {
    const TBugReportArchive packed = host.MakeArchive(true);
    archive = packed.Path;
    temporary.Archive(archive);
    std::vector<std::string> attachments;
    if (!packed.Stored.empty()) attachments.push_back(packed.Path);
    sent = SendEmail(in, host, attachments);
  }
  if (o.WebSendMode() != 0) {
    std::vector<std::string> files;
    // A second archive is built when mail was off or carried the report in its body; otherwise the
    // mail's archive is reused.
    if (o.EmailSendMode() == 0 || o.LogInMessageBody()) {
      const TBugReportArchive packed = host.MakeArchive(false);
      archive = packed.Path;
      temporary.Archive(archive);
      if (!packed.Stored.empty()) files.push_back(packed.Path);
    } else if (!archive.empty()) {
      files.push_back(archive);
    }
    // Both channels run: an upload that goes is worth having when the mail did not.
    const bool uploaded = SendWeb(in, host, files, closedIssueShown);
    // The report counts as sent only when every enabled channel succeeded.
    sent = sent && uploaded;
  }
  outcome.Sent = sent;
  if (!sent && HasBit(o.BehaviourOptions(), BehaviourOption::ClipboardOnSendFailure))
    host.CopyToClipboard(in.ReportText);
  // The result box is skipped when the tracker already showed a closed-issue message.
  if (HasBit(o.SendOptions(), SendOption::ReportResult) && !closedIssueShown)
    host.ShowBox(o.GetCustomText(TCustomText::Information), o.GetCustomText(sent ? TCustomText::SendSucceeded : TCustomText::SendFailed), !sent);
  // The archive is kept only on failure, with the option set and an archive built; KeepArchive
  // returns empty when the move failed, and then the archive is still deleted.
  if (!sent && HasBit(o.BehaviourOptions(), BehaviourOption::KeepZipOnSendFailure) && !archive.empty()) {
    outcome.KeptArchive = KeepArchive(in, host, archive);
    if (!outcome.KeptArchive.empty()) temporary.Kept();
  }
  return outcome;
}

TWebParts WebPartsFromOptions(const TCorvaneModuleOptions& o) {
  TWebParts web;
  web.Mode = o.WebSendMode();
  const TUrlParts parts = SplitUrl(o.WebUrl());
  TWebUpload& up = web.Upload;
  up.Host = parts.Host;
  up.Path = parts.Path;
  up.UserName = o.WebUserId().empty() ? parts.UserName : o.WebUserId();
  up.Password = o.WebPassword().empty() ? parts.Password : o.WebPassword();
  up.UseHTTPS = web.Mode == 2;
  // Default ports are 443 for mode 2, 21 for mode 3 and 80 otherwise; an explicit WebPort of
  // 1..65535 wins, then a port written in the URL.
  const std::uint16_t defaultPort = web.Mode == 2 ? 443 : web.Mode == 3 ? 21 : 80;
  up.Port = o.WebPort() != 0 && o.WebPort() <= 65535 ? static_cast<std::uint16_t>(o.WebPort())
            : parts.HasPort                          ? parts.Port
                                                     : defaultPort;
  // Always host:port, e.g. host "proxy" and port 8080 give "proxy:8080".
  up.Proxy.ProxyText = o.ProxyHost() + ":" + std::to_string(o.ProxyPort());
  up.Proxy.UserName = o.ProxyUserId();
  up.Proxy.Password = o.ProxyPassword();
  web.TrackerUrl = WithCredentials(o.WebUrl(), o.WebUserId(), o.WebPassword(), o.WebPort());
  web.TrackerProxy = o.ProxyHost().empty()
                         ? std::string()
                         : WithCredentials(o.ProxyHost(), o.ProxyUserId(), o.ProxyPassword(), o.ProxyPort());
  return web;
}

std::string WithCredentials(std::string_view url, std::string_view user, std::string_view password,
                            std::uint32_t port) {
  std::string out = TrimText(url);
  if (port != 0) {
    // The port goes last, where the connection looks for it; a final "/" would hide it.
    while (!out.empty() && out.back() == '/') out.pop_back();
    out += ":" + std::to_string(port);
  }
  if (!user.empty() || !password.empty()) {
    const std::string credentials = UrlEncode(user) + ":" + UrlEncode(password) + "@";
    const std::size_t scheme = out.find("://");
    out.insert(scheme == std::string::npos ? 0 : scheme + 3, credentials);
  }
  return out;
}

bool IsKeptArchiveName(std::string_view name) {
  static constexpr std::string_view kStem = "BugReport", kExtension = ".zip";
  if (name.size() < kStem.size() + kExtension.size() || !EqualNoCase(name.substr(0, kStem.size()), kStem) ||
      !EqualNoCase(name.substr(name.size() - kExtension.size()), kExtension))
    return false;
  const std::string_view middle = name.substr(kStem.size(), name.size() - kStem.size() - kExtension.size());
  // "BugReport.zip" and "BugReport__2.zip" match, "BugReport__.zip" and "BugReport2.zip" do not;
  // stem and extension compare case-insensitively.
  return middle.empty() || (middle.size() > 2 && middle.substr(0, 2) == "__");
}

std::string KeptArchiveName(const std::vector<std::string>& existing, const TFileNameDecoration& decoration,
                            std::string_view exceptionTime) {
  const auto taken = [&existing](const std::string& name) {
    return std::any_of(existing.begin(), existing.end(),
                       [&name](const std::string& e) { return EqualNoCase(e, name); });
  };
  const std::string first = DecoratedFileName(kBugReportArchiveName, decoration);
  if (!taken(first)) return first;
  const std::string stem(WithoutExtension(first));
  const std::string extension = first.substr(stem.size());
  // The time is in the name already when SendOptions bit 8 asked for it.
  const std::string timed =
      decoration.ExceptionTime.empty() && !exceptionTime.empty() ? stem + "__" + std::string(exceptionTime) : stem;
  if (timed != stem && !taken(timed + extension)) return timed + extension;
  // Then numbered names from 2 up, e.g. with stem BugReport and extension .zip:
  // "BugReport__2.zip", then "BugReport__3.zip".
  for (int n = 2;; ++n) {
    const std::string name = timed + "__" + std::to_string(n) + extension;
    if (!taken(name)) return name;
  }
}

TKeptArchivePlan PlanKeptArchive(std::vector<std::string> existing, const TFileNameDecoration& decoration,
                                 std::string_view exceptionTime) {
  TKeptArchivePlan plan;
  plan.Name = KeptArchiveName(existing, decoration, exceptionTime);
  // Added before pruning so the new archive counts toward the number kept.
  existing.push_back(plan.Name);
  plan.Prune = KeptArchivesToPrune(existing);
  return plan;
}

std::vector<std::string> KeptArchivesToPrune(const std::vector<std::string>& names, std::size_t keep) {
  std::vector<std::string> kept;
  for (const std::string& name : names)
    if (IsKeptArchiveName(name)) kept.push_back(name);
  if (kept.size() <= keep) return {};
  std::sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) { return LessNoCase(a, b); });
  // Names are sorted case-insensitively and the first count-minus-keep are returned for removal;
  // e.g. five matches with keep 3 return the two that sort first.
  kept.resize(kept.size() - keep);
  return kept;
}

}  // namespace cv
