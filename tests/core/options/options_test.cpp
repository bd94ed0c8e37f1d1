// The options object: its stored block written field by field by the test (current
// and every older layout), round trips, notifications, bad input, the log file name
// and the shared block published by the running module's instance.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ExceptionLog/base/Platform.h"
#include "ExceptionLog/core/options/ModuleOptions.h"
#include "tests/core/options/OptionsBlocks.h"

namespace {

using cv::TCorvaneModuleOptions;
using cvtest::CurrentLayoutBlock;
using cvtest::OldBlock;
using cvtest::TBlock;

// The version picks which layout rules the reader applies; by default it is the current layout.
void Load(TCorvaneModuleOptions& o, const std::string& block, std::uint32_t version = cv::kDataVersion) {
  cv::TMemoryInStream s(block);
  o.LoadFromStream(s, version);
}

void ExpectSameOptions(const TCorvaneModuleOptions& a, const TCorvaneModuleOptions& b) {
// Expands the CV_STORED_OPTIONS list into one getter comparison per field, and streams the field's
// name so a failure shows which one differs.
#define CV_EXPECT_FIELD(type, name, def) EXPECT_EQ(a.name(), b.name()) << #name;
  CV_STORED_OPTIONS(CV_EXPECT_FIELD)
#undef CV_EXPECT_FIELD
  EXPECT_EQ(a.FreezeActivate(), b.FreezeActivate());
  EXPECT_EQ(a.LogMaxErrors(), b.LogMaxErrors());
  // Every custom text index is compared raw, without expanding environment variables.
  for (std::size_t i = 0; i < cv::kCustomTextCount; ++i) EXPECT_EQ(a.RawCustomText(i), b.RawCustomText(i)) << i;
  ASSERT_EQ(a.Filters().Count(), b.Filters().Count());
  for (std::size_t i = 0; i < a.Filters().Count(); ++i) EXPECT_EQ(a.Filters().Items(i), b.Filters().Items(i));
}

// Counts notifications; it belongs to the running module so Changed may fire.
class TCounting : public TCorvaneModuleOptions {
 public:
  // With notify false the object stays silent; see SilentWithoutNotifyChangesOrForAnotherModule.
  explicit TCounting(bool notify = true) : TCorvaneModuleOptions(cv::SystemPlatform().RunningModuleFileName(), notify) {}
  int changes = 0;

 protected:
  void DoChanged() override { ++changes; }
};

void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

// ---- defaults ------------------------------------------------------------------------

TEST(OptionsDefaults, DocumentedValuesAndTexts) {
  TCorvaneModuleOptions o;
  EXPECT_TRUE(o.Activate());
  EXPECT_EQ(o.UpdateLevel(), 0);
  EXPECT_EQ(o.LogOptions(), 0x30);
  // 48 set bits, which matches the six-byte ShownFields in the current layout.
  EXPECT_EQ(o.ShownFields(), 0xFFFFFFFFFFFFull);
  EXPECT_EQ(o.SendOptions(), 0x0051);
  EXPECT_EQ(o.DialogOptions(), 0x018F);
  EXPECT_EQ(o.BehaviourOptions(), 0x0058);
  EXPECT_EQ(o.CallStackOptions(), 0x0F);
  EXPECT_EQ(o.SmtpPort(), 25);
  EXPECT_EQ(o.ProxyPort(), 8080);
  EXPECT_EQ(o.LogMaxErrors(), 32);
  EXPECT_EQ(o.FreezeTimeout(), 60);
  EXPECT_EQ(o.DialogType(), 2);
  EXPECT_EQ(o.LanguageName(), "English");
  EXPECT_FALSE(o.SenderAddress().empty());
  EXPECT_EQ(o.Filters().Count(), 0u);
  // The default template uses CR LF line endings and indents the tag line.
  EXPECT_NE(o.HtmlTemplate().find("            <%HTML_TAG%>\r\n"), std::string::npos);
  EXPECT_EQ(o.HtmlTemplate().substr(0, 8), "<html>\r\n");
  EXPECT_EQ(o.RawCustomText(0), "Information.");
  EXPECT_EQ(o.RawCustomText(4),
            "An error has occurred during program execution.\r\nPlease read the following information for further "
            "details.");
  EXPECT_EQ(o.RawCustomText(36), "&Don't Send");
  // Index 153 has an empty default. Index 158 is one past the 158 texts the current block holds,
  // and it also reads empty.
  EXPECT_EQ(o.RawCustomText(153), "");
  EXPECT_EQ(o.RawCustomText(156), "The application seems to be frozen.");
  EXPECT_EQ(o.RawCustomText(157), "Invalid email.");
  EXPECT_EQ(cv::CustomTextEditorName(29), "\"Please...\" message");
  EXPECT_EQ(o.RawCustomText(158), "");
}

// ---- the current layout --------------------------------------------------------------

TEST(OptionsBlock, CurrentLayoutReadsEveryFieldInOrderAndWritesTheSameBytes) {
  // Comes from the test's own writer, so the library's reader is checked against an independent
  // byte layout.
  const std::string block = CurrentLayoutBlock().data;
  TCorvaneModuleOptions o;
  Load(o, block);
  // SpareFlag is the first byte of the block.
  EXPECT_EQ(o.SpareFlag(), 9);
  EXPECT_FALSE(o.UseFilters());
  EXPECT_EQ(o.LogOptions(), 0x21);
  EXPECT_TRUE(o.LogInMessageBody());
  EXPECT_FALSE(o.SaveLogFile());
  EXPECT_EQ(o.DetailsStartPage(), 4);
  EXPECT_TRUE(o.FreezeActivate());
  EXPECT_EQ(o.FreezeTimeout(), 90);
  EXPECT_EQ(o.SenderAddress(), "sender@x.org");
  EXPECT_EQ(o.SmtpHost(), "smtp.x.org");
  EXPECT_EQ(o.SmtpPort(), 2525);
  EXPECT_EQ(o.SmtpUserId(), "smtpuser");
  EXPECT_EQ(o.SmtpPassword(), "smtppw");
  EXPECT_EQ(o.TerminateAction(), 1);
  EXPECT_EQ(o.LogMaxErrors(), 77);
  EXPECT_EQ(o.TerminateAfterErrors(), 6);
  EXPECT_EQ(o.EmailAddresses(), "a@x.org;b@x.org");
  EXPECT_EQ(o.EmailSubject(), "subject");
  EXPECT_EQ(o.EmailSendMode(), 3);
  // Read from six bytes in little-endian order, matching the N(..., 6) write.
  EXPECT_EQ(o.ShownFields(), 0x123456789ABCull);
  EXPECT_EQ(o.LogFolder(), "D:\\logs");
  EXPECT_EQ(o.WebSendMode(), 6);
  EXPECT_EQ(o.WebUrl(), "https://tracker");
  EXPECT_EQ(o.WebUserId(), "webuser");
  EXPECT_EQ(o.WebPassword(), "webpw");
  EXPECT_EQ(o.WebPort(), 4443u);
  EXPECT_EQ(o.AttachedFiles(), "x.txt;y.txt");
  EXPECT_EQ(o.SendOptions(), 0x03FF);
  EXPECT_EQ(o.DialogOptions(), 0x0201);
  EXPECT_EQ(o.AutoCloseSeconds(), 15);
  EXPECT_EQ(o.SupportUrl(), "https://support");
  EXPECT_EQ(o.HtmlTemplate(), "<p><%HTML_TAG%></p>");
  EXPECT_EQ(o.CallStackOptions(), 0x05);
  EXPECT_EQ(o.BehaviourOptions(), 0x01FF);
  EXPECT_EQ(o.SpareOptions(), 31);
  EXPECT_EQ(o.ErrorsAction(), 1);
  EXPECT_EQ(o.ErrorsLimit(), 12);
  EXPECT_EQ(o.ErrorsMinutes(), 3);
  EXPECT_EQ(o.ExtraFlags(), 0);
  EXPECT_EQ(o.DialogType(), 3);
  EXPECT_EQ(o.ProxyHost(), "proxy");
  EXPECT_EQ(o.ProxyUserId(), "proxyuser");
  EXPECT_EQ(o.ProxyPassword(), "proxypw");
  EXPECT_EQ(o.ProxyPort(), 3128);
  EXPECT_EQ(o.TrackerUserId(), "tu");
  EXPECT_EQ(o.TrackerPassword(), "tp");
  EXPECT_EQ(o.TrackerAssignedTo(), "assignee");
  EXPECT_EQ(o.TrackerProject(), "project");
  EXPECT_EQ(o.TrackerArea(), "area");
  EXPECT_EQ(o.TrackerExtraText(), "extra");
  EXPECT_EQ(o.ZipPassword(), "zippw");
  ASSERT_EQ(o.Filters().Count(), 2u);
  // The stored filter bytes follow these members in order: active, class, message, then four
  // single bytes.
  const cv::TExceptionFilter f0{1, "EAccessViolation", "", 1, 3, 2, 1};
  const cv::TExceptionFilter f1{0, "EAbort", "Stopped", 2, 0, 0, 2};
  EXPECT_EQ(o.Filters().Items(0), f0);
  EXPECT_EQ(o.Filters().Items(1), f1);
  EXPECT_EQ(o.EmailMessage(), "message body");
  EXPECT_EQ(o.RawCustomText(0), "text 0");
  EXPECT_EQ(o.RawCustomText(157), "text 157");
  EXPECT_EQ(o.LanguageName(), "Deutsch");
  // Saving reproduces the input byte for byte, so the writer keeps the same field order and widths
  // as the reader.
  EXPECT_EQ(o.SaveToString(), block);
}

// Loading the defaults block over a fully changed object resets every field and drops both
// filters, so a load replaces rather than merges.
TEST(OptionsBlock, DefaultObjectRoundTripsIntoAChangedOne) {
  const TCorvaneModuleOptions defaults;
  TCorvaneModuleOptions target;
  Load(target, CurrentLayoutBlock().data);  // everything different, two filters
  Load(target, defaults.SaveToString());
  ExpectSameOptions(defaults, target);
  EXPECT_EQ(target.Filters().Count(), 0u);
}

// Version 600 is read with the same rules as 6000.
TEST(OptionsBlock, VersionsSixHundredStandForSixThousand) {
  TCorvaneModuleOptions a, b;
  Load(a, CurrentLayoutBlock().data, 6000);
  Load(b, CurrentLayoutBlock().data, 600);
  ExpectSameOptions(a, b);
}

// ---- older layouts ---------------------------------------------------------------------

struct OldCase {
  std::uint32_t version;
  // Below 450 a stored 1 means no dialog; from 450 a stored 0 does. From 500 the field is absent
  // and DialogType stays at its default of 2.
  unsigned dialogFlag;      // stored flag (versions below 500)
  // Stored 1 maps to TerminateAction 2 below 421 and to 1 from 421 on; stored 0 gives 0.
  unsigned terminateFlag;   // stored flag after TerminateAction
  std::uint8_t dialogType;  // expected
  std::uint8_t terminateAction;
  std::size_t texts;        // custom texts the layout holds
};

// Each version sits at a boundary where the old layout's reading rules change. The expected values
// follow the two flag rules above; for example, 300 with both flags 1 gives DialogType 0 and
// TerminateAction 2.
constexpr OldCase kOldCases[] = {
    {300, 1, 1, 0, 2, 37},    // inverted below 450: stored 1 means no dialog
    {400, 0, 0, 2, 0, 37},    // no SaveLogFile/DetailsStartPage yet
    {401, 0, 1, 2, 2, 37},
    {403, 0, 1, 2, 2, 37},    // the dialog style byte appears
    {420, 1, 1, 0, 2, 37},    // freeze fields, timeout in milliseconds
    {421, 0, 1, 2, 1, 37},    // SMTP login and TerminateAction
    {422, 0, 0, 2, 0, 37},    // timeout in seconds
    {449, 0, 1, 2, 1, 37},
    {450, 0, 1, 0, 1, 92},    // not inverted any more: 0 means no dialog
    {499, 1, 0, 2, 0, 92},
    {500, 0, 1, 2, 1, 153},   // web fields, 5-byte ShownFields, no dialog flag
    {5999, 0, 0, 2, 0, 153},
};

// Sets the listed bit numbers, so {0, 3} gives 0x9.
std::uint64_t Bits(std::initializer_list<unsigned> bits) {
  std::uint64_t v = 0;
  for (unsigned b : bits) v |= std::uint64_t{1} << b;
  return v;
}

TEST(OptionsBlock, OlderVersionsFollowTheirRules) {
  for (const OldCase& c : kOldCases) {
    SCOPED_TRACE(c.version);
    const std::uint32_t v = c.version;
    TCorvaneModuleOptions o;
    const std::string block = OldBlock(v, c.dialogFlag, c.terminateFlag, c.texts);
    ASSERT_NO_THROW(Load(o, block, v));
    EXPECT_EQ(o.SpareFlag(), 7);
    EXPECT_FALSE(o.UseFilters());
    EXPECT_EQ(o.DialogType(), c.dialogType);
    // Only 450–499 differ. That is the range where OldBlock writes three extra bytes after the
    // first flag.
    EXPECT_EQ(o.LogOptions(), (v >= 450 && v < 500) ? 0x13 : 0x03);
    EXPECT_TRUE(o.LogInMessageBody());
    // Versions up to 400 have no stored SaveLogFile, so the default true stays. From 401 the block
    // stores 0.
    EXPECT_EQ(o.SaveLogFile(), v <= 400);               // stored 0 from 401
    EXPECT_EQ(o.DetailsStartPage(), v > 400 ? 5 : 0);   // old page 3 is the CPU page
    EXPECT_EQ(o.FreezeActivate(), v >= 420);
    // Below 420 the default 60 stays. 420 and 421 store 5000 ms, read as 5 s. From 422 the stored
    // 7 is already in seconds.
    EXPECT_EQ(o.FreezeTimeout(), v < 420 ? 60 : (v < 422 ? 5 : 7));
    EXPECT_EQ(o.RawCustomText(156), v >= 420 ? "Frozen!" : "The application seems to be frozen.");
    EXPECT_EQ(o.SenderAddress(), "me@x.org");
    EXPECT_EQ(o.SmtpHost(), "smtp.x.org");
    EXPECT_EQ(o.SmtpPort(), v >= 450 ? 587 : 25);
    EXPECT_EQ(o.SmtpUserId(), v > 420 ? "u" : "");
    EXPECT_EQ(o.TerminateAction(), c.terminateAction);
    EXPECT_EQ(o.LogMaxErrors(), 9);
    EXPECT_EQ(o.EmailSubject(), "subj");
    EXPECT_EQ(o.EmailSendMode(), v < 450 ? 2 : 3);  // any old mode meant SMTP when a host is set
    // Old blocks store ShownFields as zero, so every bit seen is one the reader turns on for
    // fields added later. That is eight bits for 6000, plus eight more for 500 when the block is
    // older than 500.
    const std::uint64_t newIn6000 = Bits({15, 19, 30, 33, 38, 40, 46, 47});
    const std::uint64_t newIn500 = Bits({5, 12, 13, 14, 21, 22, 23, 24});
    EXPECT_EQ(o.ShownFields(), v < 500 ? (newIn6000 | newIn500) : newIn6000);
    EXPECT_EQ(o.LogFolder(), "C:\\logs");
    if (v >= 500) {
      EXPECT_EQ(o.WebSendMode(), 1);
      EXPECT_EQ(o.WebUrl(), "http://w");
      EXPECT_EQ(o.WebPort(), 8081u);
      EXPECT_EQ(o.AttachedFiles(), "f.txt");
      EXPECT_EQ(o.SendOptions(), 0x0001);           // bit 9 cleared
      EXPECT_EQ(o.DialogOptions(), 0x0105);         // low byte stored, high byte kept
      EXPECT_EQ(o.AutoCloseSeconds(), 11);
      EXPECT_EQ(o.HtmlTemplate(), "<h/>");
      EXPECT_EQ(o.CallStackOptions(), 0x13);        // bit 4 added
      EXPECT_EQ(o.BehaviourOptions(), 0x0021);
      EXPECT_EQ(o.SpareOptions(), 30);              // absent, default kept
      EXPECT_EQ(o.ErrorsAction(), 0);
      EXPECT_EQ(o.ErrorsLimit(), 5);
      EXPECT_EQ(o.ErrorsMinutes(), 2);
    } else {
      EXPECT_EQ(o.WebUrl(), "");
      EXPECT_EQ(o.SendOptions(), 0x0051);
      EXPECT_EQ(o.DialogOptions(), v >= 403 ? 0x01CF : 0x018F);
      EXPECT_EQ(o.CallStackOptions(), 0x0F);
    }
    EXPECT_EQ(o.ProxyPort(), 8080);
    EXPECT_EQ(o.LanguageName(), "English");
    ASSERT_EQ(o.Filters().Count(), 2u);
    const cv::TExceptionFilter f0{1, "EAbort", "", 2, 0, 0, 0};
    const cv::TExceptionFilter f1{1, "EFoo", "msg", 2, 2, 0, 0};
    EXPECT_EQ(o.Filters().Items(0), f0);
    EXPECT_EQ(o.Filters().Items(1), f1);
    EXPECT_EQ(o.EmailMessage(), "body");
    // The last text the layout holds is read, and the next index keeps its default.
    EXPECT_EQ(o.RawCustomText(c.texts - 1), "T" + std::to_string(c.texts - 1));
    EXPECT_EQ(o.RawCustomText(c.texts), std::string(cv::DefaultCustomText(c.texts)));
    EXPECT_EQ(o.RawCustomText(157), "Invalid email.");
  }
}

TEST(OptionsBlock, OlderBlockEndingEarlyIsAReadError) {
  const std::string block = OldBlock(450, 0, 1, 92);
  TCorvaneModuleOptions o;
  // Dropping the last byte cuts the final custom text short.
  EXPECT_THROW(Load(o, block.substr(0, block.size() - 1), 450), cv::EReadError);
  // One text too few for version 500 (it holds more texts than 450).
  EXPECT_THROW(Load(o, OldBlock(500, 0, 1, 152), 500), cv::EReadError);
}

// ---- stored texts ------------------------------------------------------------------------

// SenderAddress is the first text of the block: its length sits at offset 11.
std::string StoredSender(const std::string& sender, std::uint32_t* length) {
  // Offset 11 is seven single-byte fields plus the four-byte FreezeTimeout. The text bytes start
  // after the four-byte length, at 15.
  TCorvaneModuleOptions o;
  o.SetSenderAddress(sender);
  const std::string block = o.SaveToString();
  std::memcpy(length, block.data() + 11, 4);
  return block.substr(15, *length);
}

TEST(OptionsTexts, ScrambledWithTheMaskAndTrimmedOfAFinalLineBreak) {
  struct Case {
    std::string text;
    std::string stored;
  };
  // Only a trailing CR LF that is also the first CR LF in the text, and not the whole text, is
  // dropped. Texts are kept otherwise, embedded zero bytes included.
  const Case kCases[] = {
      {"AB\r\n", "AB"},
      {"A\r\n", "A"},
      {"\r\n", "\r\n"},                  // CR LF alone is kept
      {"AB\r\nCD\r\n", "AB\r\nCD\r\n"},  // the first CR LF is not the last
      {"AB\n", "AB\n"},
      {"", ""},
      {std::string("\0\xff", 2), std::string("\0\xff", 2)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.stored);
    std::uint32_t len = 0;
    const std::string raw = StoredSender(c.text, &len);
    ASSERT_EQ(len, c.stored.size());
    for (std::size_t i = 0; i < len; ++i)
      EXPECT_EQ(static_cast<std::uint8_t>(raw[i]), static_cast<std::uint8_t>(c.stored[i]) ^ cv::kOptionsTextMask);
    TCorvaneModuleOptions back;
    TCorvaneModuleOptions src;
    src.SetSenderAddress(c.text);
    // Reading back gives the trimmed text and undoes the mask.
    Load(back, src.SaveToString());
    EXPECT_EQ(back.SenderAddress(), c.stored);
  }
}

TEST(OptionsTexts, GetCustomTextExpandsEnvironmentVariables) {
  SetEnv("CV_OPTIONS_TEST_VAR", "expanded");
  TCorvaneModuleOptions o;
  o.SetCustomText(3, "A %CV_OPTIONS_TEST_VAR% B %CV_OPTIONS_NO_SUCH_VAR% C");
  // Set variables in %NAME% form are replaced. Unknown ones and a lone percent sign stay as
  // written, and an index out of range gives an empty text.
  EXPECT_EQ(o.GetCustomText(3), "A expanded B %CV_OPTIONS_NO_SUCH_VAR% C");
  EXPECT_EQ(o.RawCustomText(3), "A %CV_OPTIONS_TEST_VAR% B %CV_OPTIONS_NO_SUCH_VAR% C");
  o.SetCustomText(4, "100% sure");
  EXPECT_EQ(o.GetCustomText(4), "100% sure");
  EXPECT_EQ(o.GetCustomText(999), "");
}

// ---- setters and notifications ------------------------------------------------------------

TEST(OptionsSetters, LogMaxErrorsZeroStoresOne) {
  TCorvaneModuleOptions o;
  o.SetLogMaxErrors(0);
  // A setter value of 0 is stored as 1; other values are kept.
  EXPECT_EQ(o.LogMaxErrors(), 1);
  o.SetLogMaxErrors(5);
  EXPECT_EQ(o.LogMaxErrors(), 5);
  // The same holds for a block that stores 0.
  std::string block = TCorvaneModuleOptions().SaveToString();
  TCorvaneModuleOptions probe;
  // Saves with 0x12345678 to find the field. The default 32 starts with byte 0x20 and the marked
  // value with 0x78, so the first differing byte is the field's first byte.
  probe.SetLogMaxErrors(0x12345678);
  const std::string marked = probe.SaveToString();
  std::size_t at = 0;
  while (block[at] == marked[at]) ++at;
  // Zeroes the four bytes of LogMaxErrors so the reader sees a stored 0.
  block.replace(at, 4, std::string(4, '\0'));
  TCorvaneModuleOptions loaded;
  Load(loaded, block);
  EXPECT_EQ(loaded.LogMaxErrors(), 1);
}

TEST(OptionsNotify, EverySetterNotifiesOnceOutsideAnUpdate) {
  TCounting o;
  o.changes = 0;
  o.SetSmtpHost("h");
  o.SetCustomText(5, "x");
  o.SetActivate(false);
  o.Filters().Add(cv::TExceptionFilter{});
  o.Filters().Delete(0);
  o.Filters().Clear();
  // Three setters plus Add, Delete and Clear on the filter list give six notifications.
  EXPECT_EQ(o.changes, 6);
  o.BeginUpdate();
  o.SetSmtpHost("h2");
  o.BeginUpdate();
  o.SetDialogType(1);
  o.EndUpdate();
  o.SetDialogType(3);
  // Nothing fires inside nested BeginUpdate/EndUpdate pairs.
  EXPECT_EQ(o.changes, 6);
  o.EndUpdate();
  o.Changed();
  // The outermost EndUpdate fired nothing either, since only the explicit Changed brings the count
  // from 6 to 7.
  EXPECT_EQ(o.changes, 7);
}

TEST(OptionsNotify, SilentWithoutNotifyChangesOrForAnotherModule) {
  TCounting quiet(false);
  quiet.SetSmtpHost("h");
  // Built with notify false, so changes are never reported.
  EXPECT_EQ(quiet.changes, 0);
  TCounting other;
  other.SetModuleFileName("C:\\elsewhere\\other.dll");
  // Counting starts after the module file name is set elsewhere. From then on, changes to this
  // object are not reported.
  other.changes = 0;
  other.SetSmtpHost("h");
  EXPECT_EQ(other.changes, 0);
}

TEST(OptionsNotify, WholeObjectOperationsNotifyOnce) {
  TCounting o;
  TCorvaneModuleOptions source;
  Load(source, CurrentLayoutBlock().data);
  o.changes = 0;
  // Assign, SetDefaults and a full load each notify exactly once, not once per field.
  o.Assign(&source);
  EXPECT_EQ(o.changes, 1);
  ExpectSameOptions(o, source);
  o.changes = 0;
  o.SetDefaults();
  EXPECT_EQ(o.changes, 1);
  ExpectSameOptions(o, TCorvaneModuleOptions());
  o.changes = 0;
  Load(o, CurrentLayoutBlock().data);
  EXPECT_EQ(o.changes, 1);
  // A block that ends early still notifies once: what was read has changed.
  o.changes = 0;
  // After the 40-byte cut the read throws, yet it still notifies once and leaves UpdateLevel back
  // at 0.
  EXPECT_THROW(Load(o, CurrentLayoutBlock().data.substr(0, 40)), cv::EReadError);
  EXPECT_EQ(o.changes, 1);
  EXPECT_EQ(o.UpdateLevel(), 0);
}

TEST(OptionsAssign, SelfAssignChangesNothingAndNilIsAConversionError) {
  TCounting o;
  o.SetSmtpHost("keep");
  o.changes = 0;
  // Assigning onto itself neither changes nor notifies.
  o.Assign(&o);
  EXPECT_EQ(o.changes, 0);
  EXPECT_EQ(o.SmtpHost(), "keep");
  try {
    // A null source throws EConvertError with this exact text, and no notification fires.
    o.Assign(nullptr);
    FAIL() << "no error";
  } catch (const cv::EConvertError& e) {
    EXPECT_STREQ(e.what(), "Impossible to assign nil as TCorvaneModuleOptions.");
  }
  EXPECT_EQ(o.changes, 0);
}

TEST(OptionsAssign, CopiesActivateAndLeavesTheSourceAlone) {
  TCorvaneModuleOptions a, b;
  a.SetActivate(false);
  a.Filters().Add(cv::TExceptionFilter{1, "EAbort", "m", 0, 1, 2, 0});
  b.Assign(&a);
  EXPECT_FALSE(b.Activate());
  // Assign copies the filters, so editing b's copy leaves a's message as it was.
  b.Filters().Items(0).ExceptionMessage = "changed";
  EXPECT_EQ(a.Filters().Items(0).ExceptionMessage, "m");
}

// ---- bad input ---------------------------------------------------------------------------

TEST(OptionsBadInput, EveryTruncationIsAReadErrorAndKeepsWhatWasRead) {
  const std::string block = CurrentLayoutBlock().data;
  // Every prefix shorter than the full block must throw, and the error text says "while reading".
  for (std::size_t cut = 0; cut < block.size(); ++cut) {
    TCorvaneModuleOptions o;
    try {
      Load(o, block.substr(0, cut));
      ADD_FAILURE() << "no error at " << cut;
    } catch (const cv::EReadError& e) {
      EXPECT_NE(std::string(e.what()).find("while reading"), std::string::npos);
    }
  }
  // Cut inside SmtpHost: everything before it is loaded, everything after is default.
  TCorvaneModuleOptions o;
  try {
    // The cut keeps 11 bytes of flags and timeout, 4 + 12 for the sender, the 4-byte SmtpHost
    // length and 3 of its 10 bytes.
    Load(o, block.substr(0, 11 + 4 + 12 + 4 + 3));
    FAIL();
  } catch (const cv::EReadError& e) {
    EXPECT_NE(std::string(e.what()).find("SmtpHost"), std::string::npos) << e.what();
  }
  EXPECT_EQ(o.FreezeTimeout(), 90);
  EXPECT_EQ(o.SenderAddress(), "sender@x.org");
  // The partly read SmtpHost is not stored, and every later field keeps its default.
  EXPECT_EQ(o.SmtpHost(), "");
  EXPECT_EQ(o.SmtpPort(), 25);
  EXPECT_EQ(o.RawCustomText(0), "Information.");
}

TEST(OptionsBadInput, LengthsBeyondTheDataAreRejectedBeforeAllocating) {
  // A sender text claiming 4 GB, and a filter count of 4 billion.
  TBlock hugeText;
  // Seven flag bytes and the timeout, then a sender length of 0xFFFFFFF0 followed by only a few
  // bytes. The error must name SenderAddress.
  hugeText.U8(0).U8(1).U8(0).U8(0).U8(1).U8(0).U8(0).I32(60).U32(0xFFFFFFF0u).Text("tail");
  TCorvaneModuleOptions o;
  try {
    Load(o, hugeText.data);
    FAIL();
  } catch (const cv::EReadError& e) {
    EXPECT_NE(std::string(e.what()).find("SenderAddress"), std::string::npos) << e.what();
  }
  std::string block = TCorvaneModuleOptions().SaveToString();
  TCorvaneModuleOptions withFilter;
  // One filter turns the stored count from 0 to 1, so the first byte where the two blocks differ
  // is the start of the count.
  withFilter.Filters().Add(cv::TExceptionFilter{1, "\x01\x02", "", 0, 0, 0, 0});
  const std::string marked = withFilter.SaveToString();
  std::size_t at = 0;
  while (block[at] == marked[at]) ++at;  // first byte of the filter count
  // Sets the count to 0xFFFFFFFF while no filter data follows.
  block.replace(at, 4, std::string("\xFF\xFF\xFF\xFF", 4));
  EXPECT_THROW(Load(o, block), cv::EReadError);
}

TEST(OptionsBadInput, TrailingBytesAfterTheBlockAreIgnored) {
  TCorvaneModuleOptions o;
  // LanguageName, the last field, is still read when extra bytes follow.
  EXPECT_NO_THROW(Load(o, CurrentLayoutBlock().data + "junk"));
  EXPECT_EQ(o.LanguageName(), "Deutsch");
}

// ---- files ----------------------------------------------------------------------------------

TEST(OptionsFiles, SaveAndLoadAFileAndReportAMissingOne) {
  const auto dir = std::filesystem::temp_directory_path() / "cv_options_test";
  std::filesystem::create_directories(dir);
  const std::string name = (dir / "options.bin").string();
  TCorvaneModuleOptions a;
  Load(a, CurrentLayoutBlock().data);
  a.SaveToFile(name);
  // A second save must truncate the file, so its size stays that of one block.
  a.SaveToFile(name);  // truncates, does not append
  EXPECT_EQ(std::filesystem::file_size(name), CurrentLayoutBlock().data.size());
  TCorvaneModuleOptions b;
  b.LoadFromFile(name);
  ExpectSameOptions(a, b);
  // A missing file throws EFileError, not EReadError.
  EXPECT_THROW(b.LoadFromFile((dir / "missing.bin").string()), cv::EFileError);
  std::filesystem::remove_all(dir);
}

// ---- log file name --------------------------------------------------------------------------

TEST(OptionsLogFileName, FolderRules) {
  struct Case {
    const char* logFolder;
    const char* module;
    const char* expected;
  };
  // The cases show the rules. An empty folder uses the module's path. A folder gets the module's
  // base name plus .cvf, with or without a trailing backslash. A folder ending in .cvf, in any
  // case, is the file name itself, but ".cvf.bak" is a folder. Only the module's last extension is
  // replaced, and dots in folder names are ignored. Variables such as %TEMP% are not expanded.
  static constexpr Case kCases[] = {
      {"", "C:\\Apps\\Kalo.exe", "C:\\Apps\\Kalo.cvf"},
      {"D:\\Logs", "C:\\Apps\\Kalo.exe", "D:\\Logs\\Kalo.cvf"},
      {"D:\\Logs\\", "C:\\Apps\\Kalo.exe", "D:\\Logs\\Kalo.cvf"},
      {"D:\\Logs\\errors.CvF", "C:\\Apps\\Kalo.exe", "D:\\Logs\\errors.CvF"},
      {"D:\\Logs\\errors.cvf.bak", "C:\\Apps\\Kalo.exe", "D:\\Logs\\errors.cvf.bak\\Kalo.cvf"},
      {"D:\\v1.2\\Logs", "C:\\Apps\\Kalo.exe", "D:\\v1.2\\Logs\\Kalo.cvf"},
      {"", "C:\\My.Apps\\Kalo", "C:\\My.Apps\\Kalo.cvf"},
      {"", "C:\\Apps\\lib.v2.dll", "C:\\Apps\\lib.v2.cvf"},
      {"%TEMP%", "C:\\Apps\\Kalo.exe", "%TEMP%\\Kalo.cvf"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.logFolder);
    TCorvaneModuleOptions o("C:\\Other\\Main.exe");
    o.SetLogFolder(c.logFolder);
    EXPECT_EQ(o.LogFileName(c.module), c.expected);
  }
  TCorvaneModuleOptions o("C:\\Other\\Main.exe");
  // Without an argument the object's own module file name is used.
  EXPECT_EQ(o.LogFileName(), "C:\\Other\\Main.cvf");
}

TEST(OptionsLogFileName, ComputerNameRule) {
  EXPECT_EQ(cv::FileNameSafeComputerName("PC-1"), "PC-1");
  EXPECT_EQ(cv::FileNameSafeComputerName("a\"b*c/d:e<f>g?h\\i|j\tk"), "a_b_c_d_e_f_g_h_i_j_k");
  TCorvaneModuleOptions o("C:\\Apps\\Kalo.exe");
  o.SetLogOptions(static_cast<std::uint8_t>(o.LogOptions() | (1u << cv::LogOption::ComputerNameInFileName)));
  const std::string computer = cv::FileNameSafeComputerName(cv::SystemPlatform().ComputerName());
  ASSERT_FALSE(computer.empty());
  // With the ComputerNameInFileName bit set, "_" plus the safe computer name goes before .cvf, for
  // a folder or an explicit .cvf file alike.
  EXPECT_EQ(o.LogFileName(), "C:\\Apps\\Kalo_" + computer + ".cvf");
  o.SetLogFolder("E:\\x\\log.cvf");
  EXPECT_EQ(o.LogFileName(), "E:\\x\\log_" + computer + ".cvf");
}

// ---- publishing by the running module's instance -------------------------------------------

TEST(OptionsEx, ChangesArePublishedInTheSharedBlock) {
  cv::TCorvaneModuleOptionsEx o(cv::SystemPlatform().RunningModuleFileName(), true);
  o.SetSmtpHost("published.example");
  // A setter on the running module's instance publishes at once. The shared block is a 1 byte
  // followed by the saved options.
  const auto block = cv::SystemPlatform().ReadModuleBlock(cv::SystemPlatform().RunningModuleHandle());
  ASSERT_TRUE(block.has_value());
  ASSERT_FALSE(block->empty());
  EXPECT_EQ((*block)[0], 1);
  EXPECT_EQ(block->substr(1), o.SaveToString());
  // What another module reads back is this module's current state.
  TCorvaneModuleOptions reader;
  Load(reader, block->substr(1));
  EXPECT_EQ(reader.SmtpHost(), "published.example");
  // A smaller block replaces a larger one.
  o.SetHtmlTemplate("");
  // Republishing a shorter block must not leave bytes of the longer one behind.
  EXPECT_EQ(cv::SystemPlatform().ReadModuleBlock(cv::SystemPlatform().RunningModuleHandle())->substr(1), o.SaveToString());
  // The start-up state.
  ASSERT_TRUE(cv::SystemPlatform().PublishModuleBlock(std::string(1, '\0')));
  EXPECT_EQ(*cv::SystemPlatform().ReadModuleBlock(cv::SystemPlatform().RunningModuleHandle()), std::string(1, '\0'));
  // A handle with no published block reads as no value.
  EXPECT_FALSE(cv::SystemPlatform().ReadModuleBlock(0x7FFF0000u).has_value());
}

// Written by the watchdog callback; the lambda has no captures, so it records through globals.
int g_watchdogCalls = 0;
bool g_watchdogRun = false;

TEST(OptionsEx, RunningInstanceStartsAndStopsTheFreezeWatchdog) {
  // The callback receives whether the freeze watchdog should run. That is true only while both
  // Activate and FreezeActivate are on, and only for the instance marked as running.
  cv::TCorvaneModuleOptionsEx::SetFreezeWatchdogControl([](bool run) {
    ++g_watchdogCalls;
    g_watchdogRun = run;
  });
  cv::TCorvaneModuleOptionsEx other;
  other.SetFreezeActivate(true);
  EXPECT_EQ(g_watchdogCalls, 0);  // not the running module's own instance
  cv::TCorvaneModuleOptionsEx own;
  own.SetIsRunningInstance(true);
  own.SetFreezeActivate(true);
  EXPECT_TRUE(g_watchdogRun);
  own.SetActivate(false);
  EXPECT_FALSE(g_watchdogRun);
  own.SetActivate(true);
  EXPECT_TRUE(g_watchdogRun);
  own.SetFreezeActivate(false);
  EXPECT_FALSE(g_watchdogRun);
  // The four calls were freeze on, deactivate, activate and freeze off.
  EXPECT_EQ(g_watchdogCalls, 4);
  // Clears the callback so later tests do not call into this test's lambda.
  cv::TCorvaneModuleOptionsEx::SetFreezeWatchdogControl(nullptr);
}

}  // namespace

