/*
 * Implements the options object: its defaults, copying, change notification and the binary options
 * block in both directions. Writing follows the order of CV_OPTIONS_BLOCK, with one lambda per
 * special entry. Reading goes through LoadBody, which gates each field on the block's data version
 * and converts older encodings. Every setter calls Changed, so SetDefaults, Assign and
 * LoadFromStream wrap their work in BeginUpdate and EndUpdate, then call Changed once.
 * TCorvaneModuleOptionsEx turns that notification into a published copy of the block and drives
 * the freeze watchdog through a process-wide callback.
 */
#include "ExceptionLog/core/options/ModuleOptions.h"

#include <cstring>
#include <utility>

#include "ExceptionLog/base/Platform.h"
#include "ExceptionLog/base/Text.h"

namespace cv {

// ---- tables ------------------------------------------------------------------------

namespace {

// A row's position in the table serves as its text's index, so CustomTexts.inc must list its rows
// in index order; the static_assert below checks only their count.
struct TCustomTextRow {
  const char* EditorName;
  const char* Default;
};

constexpr TCustomTextRow kCustomTexts[] = {
#define CV_CUSTOM_TEXT(index, name, editorName, defaultText) {editorName, defaultText},
#include "ExceptionLog/core/options/CustomTexts.inc"
#undef CV_CUSTOM_TEXT
};
static_assert(sizeof kCustomTexts / sizeof kCustomTexts[0] == kCustomTextCount,
              "one row per custom text");

// Blocks older than 6000 hold only the texts that existed then: a prefix of the table.
std::size_t StoredCustomTexts(std::uint32_t version) {
  if (version < 450) return 37;   // captions, buttons and messages of the dialogs
  if (version < 500) return 92;   // ... and the report labels
  if (version < 6000) return 153; // everything but the leak, freeze and e-mail messages
  return kCustomTextCount;
}

// Report fields that older blocks lack. Their ShownFields are narrower; while
// widening, these places are filled with 1s and the stored bits move up past them.
constexpr unsigned kFieldsNewIn6000[] = {15, 19, 30, 33, 38, 40, 46, 47};
// Each table holds eight positions. A pre-500 block lacks both sets, so 16 of the 48 places are
// filled and 32 stored bits are read, matching the 4 bytes LoadBody reads; a 500 to 5999 block
// lacks 8 and supplies 40 bits in 5 bytes.
constexpr unsigned kFieldsNewIn500[] = {5, 12, 13, 14, 21, 22, 23, 24};

bool Contains(const unsigned* first, const unsigned* last, unsigned v) {
  for (; first != last; ++first)
    if (*first == v) return true;
  return false;
}

// Example for version 500: bits 0 to 14 take stored bits 0 to 14, bit 15 is set to 1, and bit 16
// takes stored bit 15. src only advances on places that are not filled.
std::uint64_t WidenShownFields(std::uint64_t stored, std::uint32_t version) {
  std::uint64_t out = 0;
  unsigned src = 0;
  for (unsigned bit = 0; bit < 48; ++bit) {
    bool fill = Contains(std::begin(kFieldsNewIn6000), std::end(kFieldsNewIn6000), bit);
    if (version < 500) fill = fill || Contains(std::begin(kFieldsNewIn500), std::end(kFieldsNewIn500), bit);
    const bool value = fill ? true : ((stored >> src++) & 1u) != 0;
    if (value) out |= std::uint64_t{1} << bit;
  }
  return out;
}

// ---- block reader / writer ----

class TBlockReader {
 public:
  // Every read goes through Bytes, which throws EReadError naming the field on a short read, so a
  // truncated block stops at the first missing field.
  explicit TBlockReader(TInStream& s) : s_(s) {}

  void Bytes(void* buf, std::size_t n, const char* what) {
    if (n != 0 && s_.Read(buf, n) != n) throw EReadError(std::string("Stream read error while reading ") + what);
  }
  std::uint64_t Unsigned(std::size_t n, const char* what) {
    std::uint8_t b[8] = {};
    Bytes(b, n, what);
    std::uint64_t v = 0;
    // Bytes are assembled from the last one down, which makes the first byte the lowest: bytes 34
    // 12 give 0x1234.
    for (std::size_t i = n; i-- > 0;) v = (v << 8) | b[i];
    return v;
  }
  std::uint8_t U8(const char* what) { return static_cast<std::uint8_t>(Unsigned(1, what)); }
  std::uint16_t U16(const char* what) { return static_cast<std::uint16_t>(Unsigned(2, what)); }
  std::uint32_t U32(const char* what) { return static_cast<std::uint32_t>(Unsigned(4, what)); }
  // The unsigned bit pattern is taken as signed, so FF FF FF FF reads as -1.
  std::int32_t I32(const char* what) { return static_cast<std::int32_t>(U32(what)); }
  bool Bool(const char* what) { return U8(what) != 0; }
  std::string Text(const char* what) {
    const std::uint32_t len = U32(what);
    // A length beyond the data left is corrupt data, not a reason to allocate.
    if (len > s_.Remaining())
      throw EReadError(std::string("Stream read error while reading ") + what + ": length " +
                       std::to_string(len) + " exceeds the " + std::to_string(s_.Remaining()) + " bytes left");
    std::string t(len, '\0');
    Bytes(t.data(), len, what);
    // Each byte is unmasked with the same XOR that TBlockWriter::Text applies, so reading undoes
    // writing.
    for (char& c : t) c = static_cast<char>(static_cast<std::uint8_t>(c) ^ kOptionsTextMask);
    return t;
  }
  std::uint64_t Remaining() const { return s_.Remaining(); }

 private:
  TInStream& s_;
};

class TBlockWriter {
 public:
  explicit TBlockWriter(TOutStream& s) : s_(s) {}
  // The low byte goes first and only n bytes are written; higher bytes of v are dropped.
  void Unsigned(std::uint64_t v, std::size_t n) {
    std::uint8_t b[8];
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    s_.Write(b, n);
  }
  void U8(std::uint8_t v) { Unsigned(v, 1); }
  void U16(std::uint16_t v) { Unsigned(v, 2); }
  void U32(std::uint32_t v) { Unsigned(v, 4); }
  void I32(std::int32_t v) { Unsigned(static_cast<std::uint32_t>(v), 4); }
  void Bool(bool v) { U8(v ? 1 : 0); }
  // A field of the options block in the form its type is stored in.
  void Field(std::uint8_t v) { U8(v); }
  void Field(bool v) { Bool(v); }
  void Field(std::uint16_t v) { U16(v); }
  void Field(std::uint32_t v) { U32(v); }
  void Field(std::int32_t v) { I32(v); }
  void Field(std::uint64_t v) { Unsigned(v, 6); }  // ShownFields: 48 bits
  void Field(std::string_view v) { Text(v); }
  void Text(std::string_view t) {
    // A text whose first CR LF closes it loses that line break; a text that is just
    // CR LF keeps it.
    const std::size_t crlf = t.find("\r\n");
    // Examples: "ab\r\n" is stored as "ab" with length 2, "\r\n" stays whole, and "a\r\nb\r\n"
    // stays whole because its first CR LF is not at the end.
    if (t.size() > 2 && crlf == t.size() - 2) t.remove_suffix(2);
    U32(static_cast<std::uint32_t>(t.size()));
    std::string scrambled(t);
    for (char& c : scrambled) c = static_cast<char>(static_cast<std::uint8_t>(c) ^ kOptionsTextMask);
    // An empty text writes only its zero length.
    if (!scrambled.empty()) s_.Write(scrambled.data(), scrambled.size());
  }

 private:
  TOutStream& s_;
};

}  // namespace

const std::string& DefaultHtmlTemplate() {
  // The string is allocated once and never destroyed, so the reference stays valid while statics
  // are being torn down.
  static const std::string& page = *new std::string(
      "<html>\r\n  <head>\r\n  </head>\r\n  <body TopMargin=10 LeftMargin=10>\r\n"
      "    <table width=\"100%\" border=\"0\">\r\n      <tr>\r\n        <td nowrap>\r\n"
      "          <font face=\"Lucida Console, Courier\" size=\"2\">\r\n            <%HTML_TAG%>\r\n"
      "          </font>\r\n        </td>\r\n      </tr>\r\n    </table>\r\n  </body>\r\n</html>");
  return page;
}

std::string_view DefaultCustomText(std::size_t index) {
  // The view points into the constant table, so it outlives any options object.
  return index < kCustomTextCount ? kCustomTexts[index].Default : std::string_view();
}

std::string_view CustomTextEditorName(std::size_t index) {
  return index < kCustomTextCount ? kCustomTexts[index].EditorName : std::string_view();
}

std::string FileNameSafeComputerName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    // The control-character test also catches '\0', which strchr would otherwise report as found
    // at the terminator. Example: "PC:1" becomes "PC_1".
    if (b < 32 || std::strchr("\"*/:<>?\\|", c) != nullptr) c = '_';
  }
  return out;
}

// ---- TCorvaneModuleOptions ---------------------------------------------------------

TCorvaneModuleOptions::TCorvaneModuleOptions(std::string moduleFileName, bool notifyChanges)
    : notifyChanges_(notifyChanges),
      moduleFileName_(std::move(moduleFileName)),
      filters_(std::make_unique<TCorvaneExceptionsFilters>(this)) {
  // In the constructor the virtual DoChanged resolves to the base version, so setting the defaults
  // publishes nothing, even for a TCorvaneModuleOptionsEx.
  SetDefaults();
  updateLevel_ = 0;
}

TCorvaneModuleOptions::~TCorvaneModuleOptions() {
  BeginUpdate();  // freeing the filters must not notify anyone
  filters_.reset();
}

void TCorvaneModuleOptions::Changed() {
  // The platform query runs only after the update level and the flag allow a notification.
  if (updateLevel_ > 0 || !notifyChanges_ || !SystemPlatform().IsRunningModule(moduleFileName_)) return;
  DoChanged();
}

// One setter per plain field, each followed by Changed; bulk work must hold an update open to
// avoid one notification per field.
#define CV_DEFINE_SETTER(type, name, def)                 \
  void TCorvaneModuleOptions::Set##name(type value) {     \
    fields_.name = std::move(value);                      \
    Changed();                                            \
  }
CV_STORED_OPTIONS(CV_DEFINE_SETTER)
#undef CV_DEFINE_SETTER

void TCorvaneModuleOptions::SetActivate(bool value) {
  activate_ = value;
  Changed();
}

void TCorvaneModuleOptions::SetFreezeActivate(bool value) {
  freezeActivate_ = value;
  Changed();
}

void TCorvaneModuleOptions::SetLogMaxErrors(std::int32_t value) {
  // Only 0 is mapped; negative values are stored as given.
  logMaxErrors_ = value == 0 ? 1 : value;
  Changed();
}

std::string TCorvaneModuleOptions::GetCustomText(std::size_t index) const {
  if (index >= kCustomTextCount) return std::string();
  // Expansion happens on every call; the stored text keeps its %NAME% markers.
  return SystemPlatform().ExpandEnvironment(customTexts_[index]);
}

const std::string& TCorvaneModuleOptions::RawCustomText(std::size_t index) const {
  // A reference must be returned even out of range, so a single empty string is shared for that
  // case.
  static const std::string& empty = *new std::string();
  return index < kCustomTextCount ? customTexts_[index] : empty;
}

void TCorvaneModuleOptions::SetCustomText(std::size_t index, std::string text) {
  if (index >= kCustomTextCount) return;
  customTexts_[index] = std::move(text);
  Changed();
}

void TCorvaneModuleOptions::SetDefaults() {
  BeginUpdate();
  // Inside the update every setter's Changed is held back; the single Changed after EndUpdate
  // reports the whole reset.
  for (std::size_t i = 0; i < kCustomTextCount; ++i) SetCustomText(i, std::string(kCustomTexts[i].Default));
#define CV_SET_DEFAULT(type, name, def) Set##name(def);
  CV_STORED_OPTIONS(CV_SET_DEFAULT)
#undef CV_SET_DEFAULT
  SetFreezeActivate(false);
  SetLogMaxErrors(32);
  // The filters notify through Changed too, which the open update suppresses.
  filters_->Clear();
  SetActivate(true);
  EndUpdate();
  Changed();
}

void TCorvaneModuleOptions::Assign(const TCorvaneModuleOptions* source) {
  // A null source throws EConvertError; assigning an object to itself does nothing.
  if (source == nullptr) throw EConvertError("Impossible to assign nil as TCorvaneModuleOptions.");
  if (source == this) return;
  BeginUpdate();
  // The source's fields are read directly, but this object's setters are used, so overrides such
  // as the watchdog updates still run.
  filters_->Assign(*source->filters_);
  for (std::size_t i = 0; i < kCustomTextCount; ++i) SetCustomText(i, source->customTexts_[i]);
#define CV_COPY_FIELD(type, name, def) Set##name(source->fields_.name);
  CV_STORED_OPTIONS(CV_COPY_FIELD)
#undef CV_COPY_FIELD
  SetFreezeActivate(source->freezeActivate_);
  SetLogMaxErrors(source->logMaxErrors_);
  SetActivate(source->activate_);
  EndUpdate();
  Changed();
}

void TCorvaneModuleOptions::SaveToStream(TOutStream& stream) const {
  TBlockWriter w(stream);
  // One lambda per SPECIAL entry, named write plus the entry's name, so the macro expansion below
  // calls each one at its place in the block.
  const auto writeFreezeActivate = [&] { w.Bool(freezeActivate_); };
  const auto writeLogMaxErrors = [&] { w.I32(logMaxErrors_); };
  const auto writeFilters = [&] {
    w.U32(static_cast<std::uint32_t>(filters_->Count()));
    for (std::size_t i = 0; i < filters_->Count(); ++i) {
      // A filter record is Active, the class name, the message, then the four type bytes, matching
      // what LoadBody reads for 6000 and later.
      const TExceptionFilter& f = filters_->Items(i);
      w.U8(f.Active);
      w.Text(f.ExceptionClassName);
      w.Text(f.ExceptionMessage);
      w.U8(f.HandlerType);
      w.U8(f.DialogType);
      w.U8(f.ActionType);
      w.U8(f.TerminateAction);
    }
  };
  const auto writeCustomTexts = [&] {
    // All kCustomTextCount texts are written, unexpanded.
    for (const std::string& t : customTexts_) w.Text(t);
  };
#define CV_WRITE_FIELD(type, name, def) w.Field(fields_.name);
#define CV_WRITE_SPECIAL(name) write##name();
  CV_OPTIONS_BLOCK(CV_WRITE_FIELD, CV_WRITE_SPECIAL)
#undef CV_WRITE_SPECIAL
#undef CV_WRITE_FIELD
}

std::string TCorvaneModuleOptions::SaveToString() const {
  TStringOutStream s;
  SaveToStream(s);
  return std::move(s.Data);
}

void TCorvaneModuleOptions::LoadFromStream(TInStream& stream, std::uint32_t version) {
  BeginUpdate();
  try {
    // Fields that an older layout lacks are not reset; they keep whatever this object held before
    // the load.
    LoadBody(stream, NormalizedDataVersion(version));
  } catch (...) {
    // What was read stays; the notification reports it like a complete load.
    EndUpdate();
    // EndUpdate runs on both paths to keep BeginUpdate balanced; otherwise the level would stay
    // raised and every later Changed would be suppressed.
    Changed();
    throw;
  }
  EndUpdate();
  Changed();
}

void TCorvaneModuleOptions::LoadBody(TInStream& stream, std::uint32_t v) {
  TBlockReader r(stream);
  // Fields are read in stored order, and each version test decides whether a field is present in
  // that layout.
  SetSpareFlag(r.U8("SpareFlag"));
  SetUseFilters(r.Bool("UseFilters"));
  SetLogOptions(r.U8("LogOptions"));
  if (v < 500) {
    // The old "show a dialog" flag, stored inverted before 450.
    std::uint8_t show = r.U8("the dialog flag");
    // Before 450 a stored 0 meant show, so 0 and 1 swap. A final 0 sets DialogType to 0; otherwise
    // DialogType keeps its previous value, since it is stored only from 6000.
    if (v < 450) show = show == 0 ? 1 : 0;
    if (show == 0) SetDialogType(0);
  }
  SetLogInMessageBody(r.Bool("LogInMessageBody"));
  if (v >= 450 && v < 500) {
    // Three flags that later became bits of LogOptions.
    static constexpr unsigned kBits[3] = {LogOption::ModulesAndProcesses, LogOption::AssemblerAndCpu,
                                          LogOption::CountDuplicates};
    // Each byte sets or clears its bit in the LogOptions just read. Bytes 1, 0, 1 set bit 4, clear
    // bit 5 and set bit 0.
    std::uint8_t opts = fields_.LogOptions;
    for (unsigned bit : kBits) {
      if (r.U8("an old log flag") != 0)
        opts = static_cast<std::uint8_t>(opts | (1u << bit));
      else
        opts = static_cast<std::uint8_t>(opts & ~(1u << bit));
    }
    SetLogOptions(opts);
  }
  // Blocks of 400 and below lack these two fields.
  if (v > 400) {
    SetSaveLogFile(r.Bool("SaveLogFile"));
    std::uint8_t page = r.U8("DetailsStartPage");
    if (v < 6000 && page == 3) page = 5;  // the old third page showed the CPU
    SetDetailsStartPage(page);
  }
  if (v >= 403 && v < 500) {
    // This byte sets or clears bit 6 of DialogOptions. Blocks of these versions never reach the
    // later DialogOptions read, so the bit stays as set here.
    const std::uint16_t bit = 1u << DialogOption::OwnGraphicStyle;
    SetDialogOptions(static_cast<std::uint16_t>(r.U8("the dialog style flag") != 0 ? (fields_.DialogOptions | bit)
                                                                                  : (fields_.DialogOptions & ~bit)));
  }
  // The freeze text is kept until after the custom texts are read, because that loop would
  // otherwise overwrite the Frozen text with its stored value.
  std::string freezeText;
  if (v >= 420) {
    SetFreezeActivate(r.Bool("FreezeActivate"));
    std::int32_t timeout = r.I32("FreezeTimeout");
    // Example: a version-421 value of 60000 becomes 60.
    if (v < 422) timeout /= 1000;  // milliseconds then
    SetFreezeTimeout(timeout);
    if (v < 6000) freezeText = r.Text("the freeze message");
  }
  // Before 450 the two texts come in the opposite order.
  if (v >= 450) {
    SetSenderAddress(r.Text("SenderAddress"));
    SetSmtpHost(r.Text("SmtpHost"));
  } else {
    SetSmtpHost(r.Text("SmtpHost"));
    SetSenderAddress(r.Text("SenderAddress"));
  }
  if (v >= 450) SetSmtpPort(r.U16("SmtpPort"));
  // This starts at 421, one version later than the freeze fields.
  if (v > 420) {
    SetSmtpUserId(r.Text("SmtpUserId"));
    SetSmtpPassword(r.Text("SmtpPassword"));
    SetTerminateAction(r.U8("TerminateAction"));
  }
  // A zero byte clears TerminateAction to 0; a nonzero one leaves the value read above or held
  // before.
  if (v < 6000 && r.U8("the terminate flag") == 0) SetTerminateAction(0);
  SetLogMaxErrors(r.I32("LogMaxErrors"));
  SetTerminateAfterErrors(r.I32("TerminateAfterErrors"));
  SetEmailAddresses(r.Text("EmailAddresses"));
  SetEmailSubject(r.Text("EmailSubject"));
  std::uint8_t sendMode = r.U8("EmailSendMode");
  // Before 450, any nonzero mode becomes 1 when no SMTP host was read, and 2 otherwise.
  if (v < 450 && sendMode != 0) sendMode = fields_.SmtpHost.empty() ? 1 : 2;
  SetEmailSendMode(sendMode);
  // The ShownFields width is 4 bytes before 500, 5 bytes up to 5999, and 6 bytes from 6000.
  if (v < 500)
    SetShownFields(WidenShownFields(r.Unsigned(4, "ShownFields"), v));
  else if (v < 6000)
    SetShownFields(WidenShownFields(r.Unsigned(5, "ShownFields"), v));
  else
    SetShownFields(r.Unsigned(6, "ShownFields"));
  // This byte is read and discarded.
  if (v < 450) r.U8("an old report flag");
  SetLogFolder(r.Text("LogFolder"));
  if (v >= 500) {
    SetWebSendMode(r.U8("WebSendMode"));
    SetWebUrl(r.Text("WebUrl"));
    SetWebUserId(r.Text("WebUserId"));
    SetWebPassword(r.Text("WebPassword"));
    SetWebPort(r.U32("WebPort"));
    SetAttachedFiles(r.Text("AttachedFiles"));
    std::uint16_t send = r.U16("SendOptions");
    // Bit 9 is cleared whatever the older block held.
    if (v < 6000) send = static_cast<std::uint16_t>(send & ~(1u << SendOption::ComputerNameInFileNames));
    SetSendOptions(send);
    // Below 6000 the 1-byte sets hold the low bits; the newer high bits keep their values.
    if (v < 6000)
      SetDialogOptions(static_cast<std::uint16_t>((fields_.DialogOptions & 0xFF00u) | r.U8("DialogOptions")));
    else
      SetDialogOptions(r.U16("DialogOptions"));
    SetAutoCloseSeconds(r.I32("AutoCloseSeconds"));
    SetSupportUrl(r.Text("SupportUrl"));
    SetHtmlTemplate(r.Text("HtmlTemplate"));
    std::uint8_t stack = r.U8("CallStackOptions");
    // Bit 4 marks the block as read from an older layout.
    if (v < 6000) stack = static_cast<std::uint8_t>(stack | (1u << CallStackOption::OlderLayoutMark));
    SetCallStackOptions(stack);
    if (v < 6000) {
      SetBehaviourOptions(static_cast<std::uint16_t>((fields_.BehaviourOptions & 0xFF00u) | r.U8("BehaviourOptions")));
    } else {
      SetBehaviourOptions(r.U16("BehaviourOptions"));
      SetSpareOptions(r.U8("SpareOptions"));
    }
    SetErrorsAction(r.U8("ErrorsAction"));
    SetErrorsLimit(r.I32("ErrorsLimit"));
    SetErrorsMinutes(r.I32("ErrorsMinutes"));
  }
  // These fields exist only from 6000; older blocks leave them unchanged.
  if (v >= 6000) {
    SetExtraFlags(r.U8("ExtraFlags"));
    SetDialogType(r.U8("DialogType"));
    SetProxyHost(r.Text("ProxyHost"));
    SetProxyUserId(r.Text("ProxyUserId"));
    SetProxyPassword(r.Text("ProxyPassword"));
    SetProxyPort(r.U16("ProxyPort"));
    SetTrackerUserId(r.Text("TrackerUserId"));
    SetTrackerPassword(r.Text("TrackerPassword"));
    SetTrackerAssignedTo(r.Text("TrackerAssignedTo"));
    SetTrackerProject(r.Text("TrackerProject"));
    SetTrackerArea(r.Text("TrackerArea"));
    SetTrackerExtraText(r.Text("TrackerExtraText"));
    SetZipPassword(r.Text("ZipPassword"));
  }
  // The list is emptied before the count is read, so an error from here on leaves it empty or
  // partly filled.
  filters_->Clear();
  const std::uint32_t count = r.U32("the filter count");
  // Every filter holds at least its two text lengths.
  if (count > r.Remaining() / 8)
    throw EReadError("Stream read error while reading the filters: " + std::to_string(count) +
                     " filters cannot fit in the " + std::to_string(r.Remaining()) + " bytes left");
  for (std::uint32_t i = 0; i < count; ++i) {
    auto f = std::make_unique<TExceptionFilter>();
    if (v >= 6000) f->Active = r.U8("a filter's Active");
    f->ExceptionClassName = r.Text("a filter's ExceptionClassName");
    f->ExceptionMessage = r.Text("a filter's ExceptionMessage");
    if (v >= 6000) {
      f->HandlerType = r.U8("a filter's HandlerType");
      f->DialogType = r.U8("a filter's DialogType");
      f->ActionType = r.U8("a filter's ActionType");
      f->TerminateAction = r.U8("a filter's TerminateAction");
    } else {
      // Older records hold only the two texts, and they become active, caught-only, ignore filters
      // that show a message box only when they carry a message.
      f->Active = 1;
      f->HandlerType = TExceptionFilter::htCaught;
      f->DialogType = f->ExceptionMessage.empty() ? TExceptionFilter::dtNone
                                                  : TExceptionFilter::dtMessageBox;
      f->ActionType = TExceptionFilter::atIgnore;
      f->TerminateAction = TExceptionFilter::taNone;
    }
    filters_->Add(std::move(f));
  }
  SetEmailMessage(r.Text("EmailMessage"));
  // Only the prefix that the version stored is read; later texts keep their previous values.
  const std::size_t texts = StoredCustomTexts(v);
  for (std::size_t i = 0; i < texts; ++i) SetCustomText(i, r.Text("a custom text"));
  // An empty freeze text leaves the stored Frozen text in place.
  if (!freezeText.empty()) SetCustomText(TCustomText::Frozen, freezeText);
  if (v >= 6000) SetLanguageName(r.Text("LanguageName"));
}

void TCorvaneModuleOptions::SaveToFile(const std::string& fileName) const {
  SystemPlatform().WriteWholeFile(fileName, SaveToString());
}

void TCorvaneModuleOptions::LoadFromFile(const std::string& fileName) {
  const std::string data = SystemPlatform().ReadWholeFile(fileName);
  TMemoryInStream s(data);
  // No version is passed, so a file is read with the kDataVersion layout.
  LoadFromStream(s);
}

std::string TCorvaneModuleOptions::LogFileName(std::string_view moduleName) const {
  const std::string module(moduleName.empty() ? std::string_view(moduleFileName_) : moduleName);
  const std::string logName = module.substr(0, FileExtensionStart(module)) + ".cvf";
  std::string result;
  const std::string_view folderOption(fields_.LogFolder);
  // A LogFolder whose extension is .cvf (case ignored) is taken as the whole file name.
  if (EqualNoCase(folderOption.substr(FileExtensionStart(folderOption)), ".cvf")) {
    result = fields_.LogFolder;
  } else {
    // An empty LogFolder means the module's own folder; a separator is added when the folder does
    // not end with one.
    std::string folder = fields_.LogFolder.empty() ? logName.substr(0, FileNameStart(logName)) : fields_.LogFolder;
    if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
    result = folder + logName.substr(FileNameStart(logName));
  }
  if (HasBit(fields_.LogOptions, LogOption::ComputerNameInFileName)) {
    const std::size_t ext = FileExtensionStart(result);
    // "_" and the cleaned computer name go just before the extension start, so a name such as
    // "App.cvf" gets the suffix before ".cvf".
    result.insert(ext, "_" + FileNameSafeComputerName(SystemPlatform().ComputerName()));
  }
  return result;
}

// ---- TCorvaneModuleOptionsEx -------------------------------------------------------

namespace {
// Shared by every Ex instance in the process; while it is null, UpdateWatchdog does nothing.
TCorvaneModuleOptionsEx::TFreezeControl g_freezeControl = nullptr;
}

void TCorvaneModuleOptionsEx::SetFreezeWatchdogControl(TFreezeControl control) { g_freezeControl = control; }

void TCorvaneModuleOptionsEx::UpdateWatchdog() {
  // The watchdog runs only while both Activate and FreezeActivate are on.
  if (isRunningInstance_ && g_freezeControl != nullptr) g_freezeControl(Activate() && FreezeActivate());
}

void TCorvaneModuleOptionsEx::SetActivate(bool value) {
  // The base setter runs first, so the watchdog sees the new value.
  TCorvaneModuleOptions::SetActivate(value);
  UpdateWatchdog();
}

void TCorvaneModuleOptionsEx::SetFreezeActivate(bool value) {
  TCorvaneModuleOptions::SetFreezeActivate(value);
  UpdateWatchdog();
}

void TCorvaneModuleOptionsEx::DoChanged() {
  TStringOutStream s;
  const std::uint8_t published = 1;
  // Readers of the shared block receive the byte 1 followed by the block exactly as SaveToStream
  // writes it.
  s.Write(&published, 1);
  SaveToStream(s);
  SystemPlatform().PublishModuleBlock(s.Data);
}

}  // namespace cv
