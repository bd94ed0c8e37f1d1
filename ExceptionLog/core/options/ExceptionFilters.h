// Exception filters: rules of the options that treat chosen exception classes
// differently from the rest (ignore them, leave them to the runtime, show another
// dialog, replace their message, end the application after them). The exception
// manager asks FindMatch with the exception's class name, its ancestors' names and
// whether the program caught it, and applies the first match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

class TCorvaneModuleOptions;

struct TExceptionFilter {
  // Values of HandlerType.
  static constexpr std::uint8_t htAll = 0;       // every exception
  static constexpr std::uint8_t htUncaught = 1;  // only exceptions the program did not catch
  static constexpr std::uint8_t htCaught = 2;    // only exceptions the program's handler caught
  // Values of DialogType.
  static constexpr std::uint8_t dtNone = 0, dtOptions = 1, dtMessageBox = 2, dtClassic = 3, dtDetailed = 4;
  // Values of ActionType.
  static constexpr std::uint8_t atIgnore = 0, atRuntime = 1, atHandle = 2;
  // Values of TerminateAction.
  static constexpr std::uint8_t taNone = 0, taTerminate = 1, taRestart = 2;

  std::uint8_t Active = 1;          // 0: the filter is skipped
  std::string ExceptionClassName;   // class (or base class) the filter applies to
  std::string ExceptionMessage;     // when not empty, replaces the exception's message
  std::uint8_t HandlerType = htAll;
  std::uint8_t DialogType = dtOptions;
  std::uint8_t ActionType = atHandle;
  std::uint8_t TerminateAction = taNone;

  bool operator==(const TExceptionFilter&) const = default;
};

// The ordered filter list of one options object. It owns its records; every change
// (add, delete, clear, assign) calls the owner's Changed.
class TCorvaneExceptionsFilters {
 public:
  explicit TCorvaneExceptionsFilters(TCorvaneModuleOptions* owner) : owner_(owner) {}
  TCorvaneExceptionsFilters(const TCorvaneExceptionsFilters&) = delete;
  TCorvaneExceptionsFilters& operator=(const TCorvaneExceptionsFilters&) = delete;

  std::size_t Count() const { return items_.size(); }
  // Appends; the list owns the record from then on. Returns its index.
  std::size_t Add(std::unique_ptr<TExceptionFilter> filter);
  std::size_t Add(const TExceptionFilter& filter);
  // Frees the record at index; an index out of range is ignored.
  void Delete(std::size_t index);
  void Clear();
  // The record at index (std::out_of_range beyond Count()).
  TExceptionFilter& Items(std::size_t index) { return *items_.at(index); }
  const TExceptionFilter& Items(std::size_t index) const { return *items_.at(index); }
  // Clears, then appends a copy of every record of other, in its order.
  void Assign(const TCorvaneExceptionsFilters& other);

  // Index of the first active filter whose handler type fits `caught` and whose class
  // name equals (ignoring ASCII case) className or one of ancestorNames; -1 when none.
  // A filter without a class name matches nothing.
  int FindMatch(std::string_view className, const std::vector<std::string>& ancestorNames, bool caught) const;

 private:
  void NotifyOwner();

  TCorvaneModuleOptions* owner_;
  std::vector<std::unique_ptr<TExceptionFilter>> items_;
};

}  // namespace cv
