// The reporting options of one module: every decision of the library (whether it is
// active, which dialog it shows, where the log goes, how a report is sent, which
// threads are traced, ...) is read from a TCorvaneModuleOptions. The running module
// owns a TCorvaneModuleOptionsEx, which publishes every change in the module's shared
// "MODULE" block so other modules of the process see the options as they are now.
//
// The options block (SaveToStream / LoadFromStream) is the format that the data
// resource carries and that the build tool writes: the fields in the order of
// CV_OPTIONS_BLOCK below, little-endian, texts as a u32 length plus bytes XOR-ed
// with kOptionsTextMask. Blocks of versions below 6000 are read with their older
// layout.
//
// Portable: the few operating-system services (environment expansion, the computer
// name, the running module, the shared block) go through the platform services.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ExceptionLog/base/DataVersion.h"
#include "ExceptionLog/base/Platform.h"
#include "ExceptionLog/core/options/ExceptionFilters.h"
#include "ExceptionLog/core/options/OptionsStream.h"

namespace cv {

// XOR mask of every byte of a stored text. The build tool must use the same value.
constexpr std::uint8_t kOptionsTextMask = 0xA7;

constexpr std::size_t kCustomTextCount = 158;

// The custom texts by name, in the order of CustomTexts.inc (its second column).
enum class TCustomText : std::uint8_t {
#define CV_CUSTOM_TEXT(index, name, editorName, defaultText) name = index,
#include "ExceptionLog/core/options/CustomTexts.inc"
#undef CV_CUSTOM_TEXT
};

// Bits of the option sets (bit 0 is the lowest bit of the first stored byte).
namespace LogOption {
constexpr unsigned CountDuplicates = 0;        // look the error up in the log first
constexpr unsigned AskReproduce = 1;           // ask how to reproduce the error
constexpr unsigned DeleteOnNewVersion = 2;     // delete a log written by another version
constexpr unsigned ComputerNameInFileName = 3; // "_" + computer name in the log file name
constexpr unsigned ModulesAndProcesses = 4;    // collect the modules and processes lists
constexpr unsigned AssemblerAndCpu = 5;        // collect disassembly and registers
}  // namespace LogOption

namespace SendOption {
constexpr unsigned ShowProgress = 0;
constexpr unsigned ReportResult = 1;
constexpr unsigned WholeLog = 2;
constexpr unsigned AttachXml = 3;
constexpr unsigned Screenshot = 4;
constexpr unsigned ScreenshotForegroundOnly = 5;
constexpr unsigned AttachLastHtmlPage = 6;
constexpr unsigned SeparateThread = 7;
constexpr unsigned DateTimeInFileNames = 8;
constexpr unsigned ComputerNameInFileNames = 9;
}  // namespace SendOption

namespace DialogOption {
constexpr unsigned SendTicked = 0;
constexpr unsigned ScreenshotTicked = 1;
constexpr unsigned OfferCopy = 2;
constexpr unsigned ShowContentsLink = 3;
constexpr unsigned OpenWithDetails = 4;
constexpr unsigned StayOnTop = 5;
constexpr unsigned OwnGraphicStyle = 6;
constexpr unsigned OfferSend = 7;
constexpr unsigned OfferScreenshot = 8;
constexpr unsigned ShowCustomButton = 9;
}  // namespace DialogOption

namespace ShownField {
// Bits 0 to 46 are the general part's items in their order; then the custom data.
constexpr unsigned CustomData = 47;
}  // namespace ShownField

namespace CallStackOption {
constexpr unsigned ProcedureOnlyEntries = 0;
constexpr unsigned EntriesWithoutLine = 1;
constexpr unsigned RuntimeThreads = 2;
constexpr unsigned SystemThreads = 3;
// Set on every block read from a layout older than 6000; nothing else reads it.
constexpr unsigned OlderLayoutMark = 4;
}  // namespace CallStackOption

namespace BehaviourOption {
constexpr unsigned SuspendRuntimeThreads = 0;
constexpr unsigned NeverSuspendMainThread = 1;
constexpr unsigned SuspendSystemThreads = 2;
constexpr unsigned UseHandlingModule = 3;
constexpr unsigned ClipboardOnSendFailure = 4;
constexpr unsigned KeepZipOnSendFailure = 5;
constexpr unsigned HandleSafeCall = 6;
constexpr unsigned RuntimeHandlingToo = 7;
constexpr unsigned ReportCaughtOncePerThread = 8;
}  // namespace BehaviourOption

constexpr bool HasBit(std::uint64_t set, unsigned bit) { return bit < 64 && ((set >> bit) & 1u) != 0; }

// The options block, field by field in the order it is stored: X(type, name,
// default) for a field with a plain setter, written in the form of its type (u8,
// bool, u16, u32, i32, a masked text; the 64-bit ShownFields as 6 bytes), and
// SPECIAL(name) where the block holds something with its own writer: the two fields
// with their own setters, the filters and the custom texts. SaveToStream is made
// from this table, so the order is kept in one place.
#define CV_OPTIONS_BLOCK(X, SPECIAL)                              \
  X(std::uint8_t, SpareFlag, 0)                                   \
  X(bool, UseFilters, true)                                       \
  X(std::uint8_t, LogOptions, 0x30)                               \
  X(bool, LogInMessageBody, false)                                \
  X(bool, SaveLogFile, true)                                      \
  X(std::uint8_t, DetailsStartPage, 0)                            \
  SPECIAL(FreezeActivate)                                         \
  X(std::int32_t, FreezeTimeout, 60)                              \
  X(std::string, SenderAddress, "bugreport@example.com")          \
  X(std::string, SmtpHost, "")                                    \
  X(std::uint16_t, SmtpPort, 25)                                  \
  X(std::string, SmtpUserId, "")                                  \
  X(std::string, SmtpPassword, "")                                \
  X(std::uint8_t, TerminateAction, 2)                             \
  SPECIAL(LogMaxErrors)                                           \
  X(std::int32_t, TerminateAfterErrors, 3)                        \
  X(std::string, EmailAddresses, "")                              \
  X(std::string, EmailSubject, "")                                \
  X(std::uint8_t, EmailSendMode, 0)                               \
  X(std::uint64_t, ShownFields, 0xFFFFFFFFFFFFull)                \
  X(std::string, LogFolder, "")                                   \
  X(std::uint8_t, WebSendMode, 0)                                 \
  X(std::string, WebUrl, "")                                      \
  X(std::string, WebUserId, "")                                   \
  X(std::string, WebPassword, "")                                 \
  X(std::uint32_t, WebPort, 0)                                    \
  X(std::string, AttachedFiles, "")                               \
  X(std::uint16_t, SendOptions, 0x0051)                           \
  X(std::uint16_t, DialogOptions, 0x018F)                         \
  X(std::int32_t, AutoCloseSeconds, 0)                            \
  X(std::string, SupportUrl, "")                                  \
  X(std::string, HtmlTemplate, DefaultHtmlTemplate())             \
  X(std::uint8_t, CallStackOptions, 0x0F)                         \
  X(std::uint16_t, BehaviourOptions, 0x0058)                      \
  X(std::uint8_t, SpareOptions, 30)                               \
  X(std::uint8_t, ErrorsAction, 2)                                \
  X(std::int32_t, ErrorsLimit, 10)                                \
  X(std::int32_t, ErrorsMinutes, 1)                               \
  X(std::uint8_t, ExtraFlags, 1)                                  \
  X(std::uint8_t, DialogType, 2)                                  \
  X(std::string, ProxyHost, "")                                   \
  X(std::string, ProxyUserId, "")                                 \
  X(std::string, ProxyPassword, "")                               \
  X(std::uint16_t, ProxyPort, 8080)                               \
  X(std::string, TrackerUserId, "")                               \
  X(std::string, TrackerPassword, "")                             \
  X(std::string, TrackerAssignedTo, "")                           \
  X(std::string, TrackerProject, "")                              \
  X(std::string, TrackerArea, "")                                 \
  X(std::string, TrackerExtraText, "")                            \
  X(std::string, ZipPassword, "")                                 \
  SPECIAL(Filters)                                                \
  X(std::string, EmailMessage, "")                                \
  SPECIAL(CustomTexts)                                            \
  X(std::string, LanguageName, "English")

// The plain fields alone: X(type, name, default).
#define CV_NO_SPECIAL_FIELD(name)
#define CV_STORED_OPTIONS(X) CV_OPTIONS_BLOCK(X, CV_NO_SPECIAL_FIELD)

// The default page for web applications; "<%HTML_TAG%>" marks where the report goes.
const std::string& DefaultHtmlTemplate();
// Default wording and editor name of custom text `index` (empty beyond the table).
std::string_view DefaultCustomText(std::size_t index);
std::string_view CustomTextEditorName(std::size_t index);

// Characters of a computer name that cannot stand in a file name become "_".
std::string FileNameSafeComputerName(std::string_view name);

class TCorvaneModuleOptions {
 public:
  // moduleFileName: the module these options belong to; notifyChanges: when false,
  // Changed never fires.
  explicit TCorvaneModuleOptions(std::string moduleFileName = std::string(), bool notifyChanges = false);
  virtual ~TCorvaneModuleOptions();
  TCorvaneModuleOptions(const TCorvaneModuleOptions&) = delete;
  TCorvaneModuleOptions& operator=(const TCorvaneModuleOptions&) = delete;

  // ---- notification ----
  // Fires the change hook (DoChanged) when no update is open, NotifyChanges is set
  // and ModuleFileName names the running module.
  void Changed();
  void BeginUpdate() { ++updateLevel_; }
  // Lowers the update level only; callers that changed fields call Changed() after.
  void EndUpdate() { --updateLevel_; }
  std::int32_t UpdateLevel() const { return updateLevel_; }
  bool NotifyChanges() const { return notifyChanges_; }

  // ---- fields that are not stored ----
  const std::string& ModuleFileName() const { return moduleFileName_; }
  void SetModuleFileName(std::string name) { moduleFileName_ = std::move(name); }
  bool Activate() const { return activate_; }
  virtual void SetActivate(bool value);
  TCorvaneExceptionsFilters& Filters() { return *filters_; }
  const TCorvaneExceptionsFilters& Filters() const { return *filters_; }

  // ---- stored fields ----
#define CV_DECLARE_OPTION(type, name, def)       \
  const type& name() const { return fields_.name; } \
  void Set##name(type value);
  CV_STORED_OPTIONS(CV_DECLARE_OPTION)
#undef CV_DECLARE_OPTION

  bool FreezeActivate() const { return freezeActivate_; }
  virtual void SetFreezeActivate(bool value);
  std::int32_t LogMaxErrors() const { return logMaxErrors_; }
  // 0 is stored as 1: the log always keeps at least one report.
  void SetLogMaxErrors(std::int32_t value);

  // ---- custom texts ----
  // The text with %NAME% environment variables expanded; empty for an index out of range.
  std::string GetCustomText(std::size_t index) const;
  std::string GetCustomText(TCustomText text) const { return GetCustomText(static_cast<std::size_t>(text)); }
  // The text as stored, without expansion.
  const std::string& RawCustomText(std::size_t index) const;
  void SetCustomText(std::size_t index, std::string text);
  void SetCustomText(TCustomText name, std::string text) { SetCustomText(static_cast<std::size_t>(name), std::move(text)); }

  // ---- whole-object operations ----
  virtual void Assign(const TCorvaneModuleOptions* source);
  virtual void SetDefaults();
  virtual void SaveToStream(TOutStream& stream) const;
  virtual void SaveToFile(const std::string& fileName) const;
  // Reads a block written with data version `version` (600..602 stand for
  // 6000..6002). Inside one update: Changed fires once at the end, also when the
  // block ends early; then the read error propagates, the fields read so far stay
  // and the rest keep their previous values. The filter list is emptied before the
  // filters are read.
  virtual void LoadFromStream(TInStream& stream, std::uint32_t version = kDataVersion);
  virtual void LoadFromFile(const std::string& fileName);

  // The block as a byte string (SaveToStream into memory).
  std::string SaveToString() const;

  // Full name of the log file of a module (empty: ModuleFileName).
  std::string LogFileName(std::string_view moduleName = std::string_view()) const;

 protected:
  // The notification hook: does nothing here.
  virtual void DoChanged() {}

 private:
  void LoadBody(TInStream& stream, std::uint32_t version);

  bool notifyChanges_;
  std::int32_t updateLevel_ = 0;
  std::string moduleFileName_;
  std::unique_ptr<TCorvaneExceptionsFilters> filters_;
  bool activate_ = true;
  bool freezeActivate_ = false;
  std::int32_t logMaxErrors_ = 32;
  // The plain stored fields, each under its option's name.
  struct TStoredFields {
#define CV_DECLARE_MEMBER(type, name, def) type name{};
    CV_STORED_OPTIONS(CV_DECLARE_MEMBER)
#undef CV_DECLARE_MEMBER
  } fields_;
  std::array<std::string, kCustomTextCount> customTexts_;
};

// The running module's options: every change is published in the shared "MODULE"
// block (a byte 1, then the options block), and on the instance that belongs to the
// running module itself SetActivate / SetFreezeActivate start or stop the freeze
// watchdog through FreezeWatchdogControl.
class TCorvaneModuleOptionsEx : public TCorvaneModuleOptions {
 public:
  using TCorvaneModuleOptions::TCorvaneModuleOptions;

  // Installed by the freeze watchdog: called with true to start it, false to stop it.
  using TFreezeControl = void (*)(bool run);
  static void SetFreezeWatchdogControl(TFreezeControl control);

  // Marks this instance as the running module's own (the exception manager's).
  void SetIsRunningInstance(bool value) { isRunningInstance_ = value; }
  bool IsRunningInstance() const { return isRunningInstance_; }

  void SetActivate(bool value) override;
  void SetFreezeActivate(bool value) override;

 protected:
  void DoChanged() override;

 private:
  void UpdateWatchdog();
  bool isRunningInstance_ = false;
};

}  // namespace cv
