/*
 * Runs three tracker conversations over one connection, each as a chain of SetRequest, field
 * helpers and Execute. Every step is checked by ResponseMatches against the expected page and a
 * marker, and the flow returns a TTrackerResult code at the first failed step. When the search
 * page links issues, FindSameFault opens up to kCandidates of them and compares their title field.
 * On a match the flow bumps the occurrence count and reposts that issue's edit form with its
 * current fields; otherwise it loads the new-issue form and posts a new issue. The Copy helpers
 * read the page of the last Execute, so they come after the SetRequest of the next request and
 * before its Execute.
 */
#include "ExceptionLog/send/web/TrackerReport.h"

#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/send/web/WebMarkup.h"

namespace cv {

namespace {

// How many of the search's linked issues are opened to find one of the same fault:
// a tracker's search may rank an issue of the same class but another identifier first.
constexpr int kCandidates = 5;

bool Contains(const THTTPConnectionBase& c, std::string_view text) { return c.ResponseMatches("", text, ""); }

// Whether the issue on the page is the searched fault: its title holds the search text.
bool TitleHolds(const THTTPConnectionBase& c, std::string_view titleField, const TTrackerReport& r) {
  // A page without the title field counts as no match.
  const auto title = FindInputValue(c.Response().Body, titleField);
  return title && title->find(IssueSearchText(r.ExceptionClass, r.BugId)) != std::string::npos;
}

// Opens the linked issues of the search page one after the other until one of the
// same fault is on the page; false (and the page of the last one opened) when none
// is. open(number) loads an issue's edit page; false when that failed.
template <typename Open>
bool FindSameFault(THTTPConnectionBase& c, std::string_view marker, std::string_view titleField,
                   const TTrackerReport& r, Open open, bool& failed) {
  // The search page is copied because each open() replaces Response().Body. Without the copy, the
  // second marker would be searched on an issue page.
  const std::string searchPage = c.Response().Body;
  for (int k = 1; k <= kCandidates; ++k) {
    // k picks the k-th occurrence of the marker: k=1 is the first linked issue, k=2 the second. An
    // empty number means fewer links than k and ends the search.
    const std::string number = TextAfterMarker(searchPage, marker, k);
    if (number.empty()) break;
    // A failed open is told apart from "no match" through failed. The caller turns it into
    // trModifyFailed instead of creating a new issue.
    if (!open(number)) {
      failed = true;
      return false;
    }
    if (TitleHolds(c, titleField, r)) return true;
  }
  return false;
}

}  // namespace

// trFiled has index 0. trUnknown and any code outside the enum share 147 and the default text
// "Unknown error.".
std::size_t TrackerResultTextIndex(int result) {
  switch (result) {
    case trClosed: return 146;
    case trLoginFailed: return 148;
    case trSearchFailed: return 149;
    case trSelectionFailed: return 150;
    case trInsertFailed: return 151;
    case trModifyFailed: return 152;
    case trFiled: return 0;
    default: return 147;
  }
}

std::string_view TrackerResultDefaultText(int result) {
  switch (result) {
    case trFiled: return {};
    case trClosed: return "These BUG is just closed.\r\nContact the program support to obtain an update.";
    case trLoginFailed: return "Invalid login request.";
    case trSelectionFailed: return "Invalid selection request.";
    case trSearchFailed: return "Invalid search request.";
    case trInsertFailed: return "Invalid insert request.";
    case trModifyFailed: return "Invalid modify request.";
    default: return "Unknown error.";
  }
}

// ---- Mantis --------------------------------------------------------------------------

int THTTPMantisSendReport::Send(THTTPConnectionBase& c, const TTrackerReport& r, THTTPResponse& response) {
  // The flows report event 2 before login, 3 before project selection, 4 before the search and 5
  // before opening candidates.
  c.Notify(2, 0);
  c.SetRequest("login.php", hmPostForm);
  c.AddField("return", "login_select_proj_page.php");
  c.AddField("username", r.Login);
  c.AddField("password", r.Password);
  // Login counts only when the answer is login_select_proj_page.php and that page offers a
  // project_id field.
  if (!c.Execute(response, false) || !c.ResponseMatches("login_select_proj_page.php", "name=\"project_id\"", ""))
    return trLoginFailed;

  c.Notify(3, 0);
  c.SetRequest("set_project.php", hmPostForm);
  // The project is chosen by its option label. Success needs that label as an option on
  // my_view_page.php.
  c.SelectOptionByText("project_id", r.Project);
  if (!c.Execute(response, false) || !c.ResponseMatches("my_view_page.php", ">" + r.Project + "</option>", ""))
    return trSelectionFailed;

  c.Notify(4, 0);
  c.SetRequest("view_all_set.php?f=3", hmPostForm);
  c.AddField("type", "1");
  c.AddField("page_number", "1");
  c.AddField("view_type", "simple");
  c.AddSearchField("search", r.ExceptionClass, r.BugId);
  // Either of two markers of the filter page is accepted.
  if (!c.Execute(response, false) ||
      !(c.ResponseMatches("view_all_bug_page.php", "name=\"reset_query_button\"", "") ||
        c.ResponseMatches("view_all_bug_page.php", "[Reset Filter]", "")))
    return trSearchFailed;

  // Candidates are opened only when the search page holds an issue update link. Otherwise the flow
  // goes straight to a new issue.
  if (Contains(c, "bug_update_page.php?bug_id=")) {
    c.Notify(5, 0);
    bool failed = false;
    const bool same = FindSameFault(c, "bug_update_page.php?bug_id=", "summary", r, [&](const std::string& number) {
      c.SetRequest("bug_update_page.php", hmGet);
      c.AddField("bug_id", number);
      return c.Execute(response, false) && c.ResponseMatches("bug_update_page.php", "name=\"severity\"", "");
    }, failed);
    if (failed) return trModifyFailed;
    if (same) {
      c.SetRequest("bug_update.php", hmPostForm);
      // When BumpOccurrenceCount returns false, the conversation ends as filed without posting an
      // update.
      if (!c.BumpOccurrenceCount("summary")) return trFiled;
      const std::string status = FindSelectedValue(c.Response().Body, "status").value_or(std::string());
      // A selected status of "80" or "90" ends as trClosed, which TrackerDelivered counts as
      // delivered, and nothing is posted.
      if (status == "80" || status == "90") return trClosed;
      // The issue's current values are reposted so the update changes only the title field that
      // BumpOccurrenceCount supplied.
      c.CopyInputField("bug_id");
      c.CopyInputField("update_mode");
      for (const char* name : {"category", "severity", "reproducibility", "reporter_id", "view_state", "handler_id",
                               "priority", "resolution"})
        c.CopySelectedField(name);
      for (const char* name : {"description", "additional_information", "bugnote_text"}) c.CopyTextAreaField(name);
      if (!c.Execute(response, true) || !c.ResponseMatches("bug_update.php", "href=\"view.php?id=", ""))
        return trModifyFailed;
      return trFiled;
    }
  }

  // Reached when the search linked no issue or none of the opened candidates matched.
  c.SetRequest("bug_report_advanced_page.php", hmGet);
  // The advanced report page is required to hold a file input, which the attachment is posted
  // through.
  if (!c.Execute(response, false) ||
      !c.ResponseMatches("bug_report_advanced_page.php", "name=\"file\" type=\"file\"", ""))
    return trInsertFailed;
  c.SetRequest("bug_report.php", hmPostMultipart);
  c.CopyInputField("m_id");
  c.CopyInputField("project_id");
  c.SelectOptionByText("handler_id", r.AssignedTo);
  c.CopySelectedField("category");
  c.AddField("reproducibility", "10");
  c.CopySelectedField("severity");
  c.CopySelectedField("priority");
  for (const char* name : {"platform", "os", "os_build", "build"}) c.CopyInputField(name);
  c.AddTitleField("summary", r.Version, r.ExceptionClass, r.BugId);
  c.AddField("description", r.Message);
  c.AddField("steps_to_reproduce", "");
  c.AddField("additional_info", "");
  c.AddField("view_state", "10");
  c.CopyInputField("report_stay");
  // The file part is added only when a report path exists.
  if (!r.Attachment.empty()) c.AddFile("file", r.Attachment);
  if (!c.Execute(response, true) || !c.ResponseMatches("bug_report.php", "href=\"view.php?id=", ""))
    return trInsertFailed;
  return trFiled;
}

// ---- Bugzilla ------------------------------------------------------------------------

int THTTPBugzillaSendReport::Send(THTTPConnectionBase& c, const TTrackerReport& r, THTTPResponse& response) {
  c.Notify(2, 0);
  c.SetRequest("enter_bug.cgi", hmPostForm);
  c.AddField("project", r.Project);
  c.AddField("Bugzilla_login", r.Login);
  c.AddField("Bugzilla_password", r.Password);
  // Login is posted to enter_bug.cgi and succeeds only when the answer page holds a relogin.cgi
  // link.
  if (!c.Execute(response, false) || !c.ResponseMatches("enter_bug.cgi", "relogin.cgi", "")) return trLoginFailed;

  c.Notify(4, 0);
  c.SetRequest("buglist.cgi", hmGet);
  c.AddField("query_format", "specific");
  c.AddField("order", "relevance desc");
  // All statuses are searched so a closed issue of the same fault is found as well.
  c.AddField("bug_status", "__all__");
  c.AddField("product", r.Project);
  c.AddSearchField("content", r.ExceptionClass, r.BugId);
  if (!c.Execute(response, false) || !c.ResponseMatches("buglist.cgi", "href=\"query.cgi?", "")) return trSearchFailed;

  if (Contains(c, "show_bug.cgi?id=")) {
    c.Notify(5, 0);
    bool failed = false;
    const bool same = FindSameFault(c, "show_bug.cgi?id=", "short_desc", r, [&](const std::string& number) {
      c.SetRequest("show_bug.cgi", hmGet);
      c.AddField("id", number);
      return c.Execute(response, false) && c.ResponseMatches("show_bug.cgi", "name=\"form_name\"", "");
    }, failed);
    if (failed) return trModifyFailed;
    if (same) {
      c.SetRequest("process_bug.cgi", hmPostForm);
      if (!c.BumpOccurrenceCount("short_desc")) return trFiled;
      // An edit page offering the reopen value ends as trClosed without posting.
      if (Contains(c, "value=\"reopen\"")) return trClosed;
      for (const char* name : {"delta_ts", "longdesclength", "id", "alias"}) c.CopyInputField(name);
      for (const char* name : {"product", "component", "rep_platform", "op_sys", "version", "priority", "bug_severity",
                               "target_milestone"})
        c.CopySelectedField(name);
      for (const char* name : {"newcc", "cc", "qa_contact", "bug_file_loc", "status_whiteboard", "keywords"})
        c.CopyInputField(name);
      c.AddField("flag_type-6", "X");
      for (const char* name : {"requestee_type-6", "dependson", "blocked"}) c.CopyInputField(name);
      c.CopyTextAreaField("comment");
      c.AddField("knob", "none");
      c.CopySelectedField("resolution");
      for (const char* name : {"dup_id", "assigned_to", "form_name"}) c.CopyInputField(name);
      if (!c.Execute(response, true) || !c.ResponseMatches("process_bug.cgi", "show_bug.cgi?id=", ""))
        return trModifyFailed;
      return trFiled;
    }
  }

  // Here project selection follows the search, because the new-issue form is loaded per product.
  c.Notify(3, 0);
  c.SetRequest("enter_bug.cgi", hmGet);
  c.AddField("product", r.Project);
  if (!c.Execute(response, false) || !c.ResponseMatches("enter_bug.cgi", "action=\"post_bug.cgi\"", ""))
    return trSelectionFailed;
  c.SetRequest("post_bug.cgi", hmPostForm);
  c.CopyInputField("product");
  for (const char* name : {"version", "component", "rep_platform", "op_sys", "priority", "bug_severity",
                           "target_milestone"})
    c.CopySelectedField(name);
  c.CopyInputField("bug_status");
  c.AddField("assigned_to", r.AssignedTo);
  for (const char* name : {"qa_contact", "cc", "estimated_time", "deadline", "bug_file_loc"}) c.CopyInputField(name);
  c.AddTitleField("short_desc", r.Version, r.ExceptionClass, r.BugId);
  c.AddField("comment", r.Message);
  for (const char* name : {"keywords", "dependson", "blocked"}) c.CopyInputField(name);
  c.AddField("form_name", "enter_bug");
  if (!c.Execute(response, true) || !c.ResponseMatches("post_bug.cgi", "show_bug.cgi?id=", "")) return trInsertFailed;

  // Without a report file there is nothing to attach: an empty attachment is refused.
  if (r.Attachment.empty()) return trFiled;
  // The new issue's number is read from the post result's id input. If it is missing, an empty
  // bugid is sent.
  const std::string bugId = FindInputValue(c.Response().Body, "id").value_or(std::string());
  c.SetRequest("attachment.cgi", hmPostMultipart);
  c.AddField("bugid", bugId);
  c.AddField("action", "insert");
  c.AddField("description", "FILE");
  c.AddField("contenttypemethod", "list");
  c.AddField("contenttypeselection", "application/octet-stream");
  c.AddField("contenttypeentry", "");
  for (const char* name : {"flag_type-1", "flag_type-2", "flag_type-3", "flag_type-4"}) c.AddField(name, "X");
  c.AddField("comment", "");
  c.AddFile("data", r.Attachment);
  // The attachment counts as posted when the answer is attachment.cgi and mentions attachment.cgi.
  if (!c.Execute(response, true) || !c.ResponseMatches("attachment.cgi", "attachment.cgi", "")) return trInsertFailed;
  return trFiled;
}

// ---- FogBugz -------------------------------------------------------------------------

int THTTPFogBugzSendReport::Send(THTTPConnectionBase& c, const TTrackerReport& r, THTTPResponse& response) {
  c.Notify(2, 0);
  c.SetRequest("default.asp", hmPostForm);
  c.AddField("pre", "preLogon");
  c.AddField("sPerson", r.Login);
  c.AddField("sPassword", r.Password);
  c.AddField("fRememberPassword", "0");
  // The extra logon field is trimmed and added only when it is not blank.
  if (!TrimText(r.ExtraLogon).empty()) c.AddFieldLine(TrimText(r.ExtraLogon));
  if (!c.Execute(response, false) || !c.ResponseMatches("default.asp", "pre=preLogOff", "")) return trLoginFailed;

  c.Notify(4, 0);
  c.SetRequest("default.asp", hmGet);
  c.AddField("pre", "preSearch");
  c.AddField("pg", "pgList");
  c.AddField("pgBack", "pgSearch");
  c.AddField("search", "1");
  c.AddField("bAlsoSearchClosedBugs", "ON");
  c.AddSearchField("searchFor", r.ExceptionClass, r.BugId);
  if (!c.Execute(response, false) || !c.ResponseMatches("default.asp", "searchFor=", "")) return trSearchFailed;

  // These fields are shared by the edit and new-issue forms. They are copied from whichever page
  // was loaded last.
  auto addIssueFields = [&] {
    for (const char* name : {"command", "dtTimeStamp", "ixBug", "ixBugEventLatest", "ixPersonLastOwner",
                             "ixDiscussTopic", "ixScreenshot", "sOriginalTitle"})
      c.CopyInputField(name);
  };
  // Detection uses the edit-page link, while FindSameFault takes the numbers from the text after
  // "ixBug=".
  if (Contains(c, "default.asp?pg=pgeditbug")) {
    c.Notify(5, 0);
    bool failed = false;
    const bool same = FindSameFault(c, "ixBug=", "sTitle", r, [&](const std::string& number) {
      c.SetRequest("default.asp", hmGet);
      c.AddField("pg", "pgEditBug");
      c.AddField("command", "edit");
      c.AddField("ixBug", number);
      return c.Execute(response, false) && c.ResponseMatches("default.asp", "name=\"OK\"", "");
    }, failed);
    if (failed) return trModifyFailed;
    if (same) {
      c.SetRequest("default.asp?pre=preSubmitBug", hmPostMultipart);
      if (!c.BumpOccurrenceCount("sTitle")) return trFiled;
      // A release-notes link on the edit page ends as trClosed without posting.
      if (Contains(c, "default.asp?pg=pgEditReleaseNotes")) return trClosed;
      addIssueFields();
      c.CopyInputField("sEvent");
      for (const char* name : {"ixProject", "ixArea", "ixPersonAssignedTo", "ixCategory", "ixFixFor", "ixPriority"})
        c.CopySelectedField(name);
      for (const char* name : {"sDueDate", "sDueTime", "hrsCurrEstNew", "hrsElapsedNew"}) c.CopyInputField(name);
      if (!c.Execute(response, true) || !c.ResponseMatches("default.asp", "command=resolve", "")) return trModifyFailed;
      return trFiled;
    }
  }

  c.Notify(3, 0);
  c.SetRequest("default.asp", hmGet);
  c.AddField("command", "new");
  c.AddField("pg", "pgEditBug");
  // Unlike the other steps, no marker text is passed here; the page name is the only text given.
  if (!c.Execute(response, false) || !c.ResponseMatches("default.asp", "", "")) return trInsertFailed;
  c.SetRequest("default.asp?pre=preSubmitBug", hmPostMultipart);
  addIssueFields();
  c.AddTitleField("sTitle", r.Version, r.ExceptionClass, r.BugId);
  c.AddField("sEvent", r.Message);
  c.SelectOptionByText("ixProject", r.Project);
  // The area option label joins project and category, e.g. project "Tools" and category "Crashes"
  // give "Tools: Crashes".
  c.SelectOptionByText("ixArea", r.Project + ": " + r.Category);
  c.SelectOptionByText("ixPersonAssignedTo", r.AssignedTo);
  c.CopySelectedField("ixCategory");
  c.CopySelectedField("ixFixFor");
  c.AddField("ixPriority", "1");
  c.CopyInputField("sDueDate");
  c.CopyInputField("sDueTime");
  c.AddField("hrsCurrEstNew", "");
  c.CopyInputField("hrsElapsedNew");
  if (!r.Attachment.empty()) c.AddFile("File1", r.Attachment);
  // Both the update and the new issue count as saved when the answer links command=resolve.
  if (!c.Execute(response, true) || !c.ResponseMatches("default.asp", "command=resolve", "")) return trInsertFailed;
  return trFiled;
}

}  // namespace cv
