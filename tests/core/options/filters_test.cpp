// The exception filter list: matching over one table of cases, ownership and the
// owner's notifications.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ExceptionLog/core/options/ExceptionFilters.h"
#include "ExceptionLog/core/options/ModuleOptions.h"
#include "ExceptionLog/base/Platform.h"

namespace {

using cv::TExceptionFilter;

// Builds a filter positionally, in the member order the stored block uses. The fifth value is
// fixed at 1 and the last at 0, so only the active flag, class name, handler, action and message
// vary between the cases below.
TExceptionFilter Filter(std::uint8_t active, const char* cls, std::uint8_t handler, std::uint8_t action,
                               const char* message = "") {
  return TExceptionFilter{active, cls, message, handler, 1, action, 0};
}

// Each case gives the thrown class, its ancestor names and whether it was caught, and expects the
// index of the matching filter or -1. The table shows the rules. Filters are tried in list order
// and the first that applies wins, even a base-class filter placed before an exact one. Handler 0
// takes both kinds, 1 only uncaught, 2 only caught, and any other value nothing. For example, an
// inactive EAbort filter at 0 followed by an Exception filter gives 1.
TEST(FiltersFindMatch, TableOfCases) {
  struct Case {
    const char* what;
    std::vector<TExceptionFilter> filters;
    std::string className;
    std::vector<std::string> ancestors;
    bool caught;
    int expected;
  };
  // Ancestors run from nearest to farthest base; a filter naming any entry matches, so both
  // Exception and std::exception catch EAccessViolation.
  const std::vector<std::string> avChain = {"EExternal", "Exception", "std::exception"};
  const Case kCases[] = {
      {"empty list", {}, "EAbort", {}, false, -1},
      {"exact class", {Filter(1, "EAbort", 0, 0)}, "EAbort", {"Exception"}, false, 0},
      {"class names ignore case", {Filter(1, "eabort", 0, 0)}, "EAbort", {}, true, 0},
      {"first of two for the same class wins",
       {Filter(1, "EAbort", 0, 0), Filter(1, "EAbort", 0, 2)}, "EAbort", {}, false, 0},
      {"base class catches derived", {Filter(1, "Exception", 0, 2)}, "EAccessViolation", avChain, false, 0},
      {"a farther base class too", {Filter(1, "std::exception", 0, 2)}, "EAccessViolation", avChain, true, 0},
      {"derived filter does not catch the base",
       {Filter(1, "EAccessViolation", 0, 2)}, "EExternal", {"Exception"}, false, -1},
      {"inactive never matches", {Filter(0, "EAbort", 0, 0)}, "EAbort", {}, false, -1},
      {"inactive skipped, later one applies",
       {Filter(0, "EAbort", 0, 0), Filter(1, "Exception", 0, 2)}, "EAbort", {"Exception"}, false, 1},
      {"earlier base-class filter beats later exact one",
       {Filter(1, "Exception", 0, 2), Filter(1, "EAbort", 0, 0)}, "EAbort", {"Exception"}, false, 0},
      {"handler 1 takes uncaught", {Filter(1, "EAbort", 1, 0)}, "EAbort", {}, false, 0},
      {"handler 1 ignores caught", {Filter(1, "EAbort", 1, 0)}, "EAbort", {}, true, -1},
      {"handler 2 ignores uncaught", {Filter(1, "EAbort", 2, 0)}, "EAbort", {}, false, -1},
      {"handler 2 takes caught", {Filter(1, "EAbort", 2, 0)}, "EAbort", {}, true, 0},
      {"handler 2 skipped, handler 0 after it applies",
       {Filter(1, "EAbort", 2, 0), Filter(1, "EAbort", 0, 2)}, "EAbort", {}, false, 1},
      {"unknown handler type never matches", {Filter(1, "EAbort", 7, 0)}, "EAbort", {}, true, -1},
      {"other class", {Filter(1, "EConvertError", 0, 0)}, "EAbort", {"Exception"}, false, -1},
      {"prefix is not a match", {Filter(1, "EAbor", 0, 0)}, "EAbort", {}, false, -1},
      {"filter without a class matches nothing", {Filter(1, "", 0, 0)}, "", {}, false, -1},
      {"any non-zero Active counts", {Filter(5, "EAbort", 0, 0)}, "EAbort", {}, false, 0},
  };
  // A fresh owner per case keeps filters from one case out of the next.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    cv::TCorvaneModuleOptions owner;
    for (const auto& f : c.filters) owner.Filters().Add(f);
    // Class names compare without regard to case but must match whole; "EAbor" does not match
    // "EAbort".
    EXPECT_EQ(owner.Filters().FindMatch(c.className, c.ancestors, c.caught), c.expected);
  }
}

// Built for the running module's file name with notification on, so DoChanged fires and every list
// change can be counted.
class TCounting : public cv::TCorvaneModuleOptions {
 public:
  TCounting() : TCorvaneModuleOptions(cv::SystemPlatform().RunningModuleFileName(), true) {}
  int changes = 0;

 protected:
  void DoChanged() override { ++changes; }
};

TEST(FiltersList, EveryChangeNotifiesTheOwnerAndIndexesStayValid) {
  TCounting owner;
  auto& list = owner.Filters();
  // Starts counting from zero so only the list operations below are counted.
  owner.changes = 0;
  EXPECT_EQ(list.Add(Filter(1, "A", 0, 0)), 0u);
  // The unique_ptr overload hands ownership of the filter to the list; like the copying overload,
  // it returns the new index.
  EXPECT_EQ(list.Add(std::make_unique<TExceptionFilter>(Filter(1, "B", 0, 0))), 1u);
  EXPECT_EQ(list.Add(Filter(1, "C", 0, 0)), 2u);
  EXPECT_EQ(owner.changes, 3);
  list.Delete(1);
  // Three adds and one delete give 4. The out-of-range Delete(5) below adds nothing, since Clear
  // then brings the count only to 5.
  EXPECT_EQ(owner.changes, 4);
  ASSERT_EQ(list.Count(), 2u);
  EXPECT_EQ(list.Items(0).ExceptionClassName, "A");
  EXPECT_EQ(list.Items(1).ExceptionClassName, "C");
  list.Delete(5);  // out of range: nothing happens
  EXPECT_EQ(list.Count(), 2u);
  // Items checks its index and throws rather than reading past the end.
  EXPECT_THROW(list.Items(2), std::out_of_range);
  list.Clear();
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(owner.changes, 5);
}

TEST(FiltersList, AssignKeepsOrderCopiesTextsAndOwnsTheCopies) {
  cv::TCorvaneModuleOptions a, b;
  a.Filters().Add(TExceptionFilter{1, "EFirst", "first message", 1, 2, 2, 1});
  a.Filters().Add(TExceptionFilter{0, "ESecond", "", 2, 4, 0, 2});
  b.Filters().Add(Filter(1, "EOld", 0, 0));
  // Assign replaces b's EOld entry instead of appending to it.
  b.Filters().Assign(a.Filters());
  ASSERT_EQ(b.Filters().Count(), 2u);
  EXPECT_EQ(b.Filters().Items(0), a.Filters().Items(0));
  EXPECT_EQ(b.Filters().Items(1), a.Filters().Items(1));
  // The items are equal but live at different addresses, so clearing the source below leaves b's
  // copies and their texts intact.
  EXPECT_NE(&b.Filters().Items(0), &a.Filters().Items(0));
  a.Filters().Clear();
  EXPECT_EQ(b.Filters().Items(0).ExceptionMessage, "first message");
  b.Filters().Assign(b.Filters());  // onto itself: unchanged
  EXPECT_EQ(b.Filters().Count(), 2u);
}

TEST(FiltersList, StoredAndReadBackWithTheOptions) {
  cv::TCorvaneModuleOptions a, b;
  a.Filters().Add(TExceptionFilter{1, "EFirst", "first message\r\n", 1, 2, 2, 1});
  a.Filters().Add(TExceptionFilter{0, "ESecond", "", 2, 4, 0, 2});
  const std::string block = a.SaveToString();
  // Loading from the saved block replaces the EStale filter already in b, so the count is exactly
  // the two saved.
  cv::TMemoryInStream s(block);
  b.Filters().Add(Filter(1, "EStale", 0, 0));
  b.LoadFromStream(s);
  ASSERT_EQ(b.Filters().Count(), 2u);
  EXPECT_EQ(b.Filters().Items(1), a.Filters().Items(1));
  // A message ending in its first line break loses it when stored.
  EXPECT_EQ(b.Filters().Items(0).ExceptionMessage, "first message");
  EXPECT_EQ(b.Filters().Items(0).ExceptionClassName, "EFirst");
  EXPECT_EQ(b.Filters().Items(0).TerminateAction, 1);
}

}  // namespace
