/*
 * Keeps an ordered list of owned filter records and reports every change made by Add, Delete,
 * Clear and Assign to the owning options object through its Changed, which decides whether anyone
 * is told. FindMatch only reads. It walks the list front to back, so a filter's position is its
 * priority: the first one that fits wins.
 */
#include "ExceptionLog/core/options/ExceptionFilters.h"

#include "ExceptionLog/core/options/ModuleOptions.h"
#include "ExceptionLog/base/Text.h"

namespace cv {

void TCorvaneExceptionsFilters::NotifyOwner() {
  if (owner_ != nullptr) owner_->Changed();
}

std::size_t TCorvaneExceptionsFilters::Add(std::unique_ptr<TExceptionFilter> filter) {
  // A null record is replaced by a default one, so every slot holds a record and Items and
  // FindMatch dereference without checking.
  if (!filter) filter = std::make_unique<TExceptionFilter>();
  items_.push_back(std::move(filter));
  NotifyOwner();
  return items_.size() - 1;
}

std::size_t TCorvaneExceptionsFilters::Add(const TExceptionFilter& filter) {
  return Add(std::make_unique<TExceptionFilter>(filter));
}

void TCorvaneExceptionsFilters::Delete(std::size_t index) {
  if (index >= items_.size()) return;
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
  NotifyOwner();
}

void TCorvaneExceptionsFilters::Clear() {
  items_.clear();
  NotifyOwner();
}

void TCorvaneExceptionsFilters::Assign(const TCorvaneExceptionsFilters& other) {
  if (&other == this) return;
  // Copy first, so a failed allocation leaves this list as it was.
  std::vector<std::unique_ptr<TExceptionFilter>> copy;
  copy.reserve(other.items_.size());
  for (const auto& f : other.items_) copy.push_back(std::make_unique<TExceptionFilter>(*f));
  // The swap happens only after every copy was made; the old records are freed here by the move
  // assignment.
  items_ = std::move(copy);
  NotifyOwner();
}

int TCorvaneExceptionsFilters::FindMatch(std::string_view className, const std::vector<std::string>& ancestorNames,
                                         bool caught) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const TExceptionFilter& f = *items_[i];
    // Inactive filters and filters without a class name never match.
    if (f.Active == 0 || f.ExceptionClassName.empty()) continue;
    // Example: with caught true, an htUncaught filter is skipped while htAll and htCaught filters
    // go on to the name test.
    const bool handlerFits = f.HandlerType == TExceptionFilter::htAll ||
                             (f.HandlerType == TExceptionFilter::htUncaught && !caught) ||
                             (f.HandlerType == TExceptionFilter::htCaught && caught);
    if (!handlerFits) continue;
    bool nameFits = EqualNoCase(f.ExceptionClassName, className);
    // The ancestor names are tried only while neither the class name nor an earlier ancestor has
    // matched.
    for (std::size_t a = 0; !nameFits && a < ancestorNames.size(); ++a)
      nameFits = EqualNoCase(f.ExceptionClassName, ancestorNames[a]);
    if (nameFits) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace cv
