// How the library names a thrown object and its ancestors (what the filters match
// against), and what it makes of throws that are no objects.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ExceptionLog/core/manager/ExceptionClass.h"

// At global scope, as the runtime's classes are: the names read as written.
struct EBaseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The second link of a single chain. The expected ancestors run from the nearest base outwards:
// EBaseError, then std::runtime_error, then std::exception.
struct EDerivedError : EBaseError {
  using EBaseError::EBaseError;
};
// A polymorphic base that is no exception. As EMixedError's second base, it shows where a sibling
// base falls in the list: after EDerivedError and before the deeper EBaseError.
struct IMixin {
  virtual ~IMixin() = default;
};
struct EMixedError : EDerivedError, IMixin {
  using EDerivedError::EDerivedError;
};
// The two virtual bases share one EBaseError subobject, so the diamond case expects EBaseError
// only once.
struct EVirtualLeft : virtual EBaseError {
  EVirtualLeft() : EBaseError("left") {}
};
struct EVirtualRight : virtual EBaseError {
  EVirtualRight() : EBaseError("right") {}
};
struct EDiamondError : EVirtualLeft, EVirtualRight {
  // The most derived class constructs the virtual base, so the message is "diamond" and not "left"
  // or "right".
  EDiamondError() : EBaseError("diamond") {}
};
namespace app {
struct ENamespaced : std::exception {
  const char* what() const noexcept override { return "in a namespace"; }
};
}  // namespace app
// Not derived from std::exception: it is still an object, but has no ancestors and gets the
// generated message.
struct TNoException {};

namespace {

// Takes its argument by value, so a string literal arrives as const char* and is thrown as a
// pointer, not a class.
template <class T>
cv::TExceptionDescription Describe(T value) {
  return cv::DescribeException(std::make_exception_ptr(value));
}

TEST(ExceptionClass, NamesAndAncestorsThroughTheTypeInfoChain) {
  struct Case {
    const char* what;
    cv::TExceptionDescription d;
    const char* className;
    std::vector<std::string> ancestors;
    const char* message;
  };
  const Case cases[] = {
      {"single", Describe(EDerivedError("boom")), "EDerivedError",
       {"EBaseError", "std::runtime_error", "std::exception"}, "boom"},
      {"multiple", Describe(EMixedError("mixed")), "EMixedError",
       {"EDerivedError", "IMixin", "EBaseError", "std::runtime_error", "std::exception"}, "mixed"},
      {"virtual, each base once", Describe(EDiamondError()), "EDiamondError",
       {"EVirtualLeft", "EVirtualRight", "EBaseError", "std::runtime_error", "std::exception"}, "diamond"},
      {"namespaced", Describe(app::ENamespaced()), "app::ENamespaced", {"std::exception"}, "in a namespace"},
      {"a class that is no std::exception", Describe(TNoException()), "TNoException", {},
       "Exception of type TNoException"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(c.d.IsObject);
    EXPECT_EQ(c.d.ClassName, c.className);
    EXPECT_EQ(c.d.Ancestors, c.ancestors);
    EXPECT_EQ(c.d.Message, c.message);
  }
}

TEST(ExceptionClass, ThrowsOfNoClassAreNoObjects) {
  const cv::TExceptionDescription number = Describe(42);
  EXPECT_FALSE(number.IsObject);
  EXPECT_EQ(number.ClassName, "");
  EXPECT_TRUE(number.Ancestors.empty());
  EXPECT_EQ(number.Message, "Exception of type int");

  // T deduces to const char*, so the throw is a pointer. The text itself becomes the message.
  const cv::TExceptionDescription text = Describe("plain text");
  EXPECT_FALSE(text.IsObject);
  EXPECT_EQ(text.Message, "plain text");

  // An empty exception_ptr holds no throw at all.
  const cv::TExceptionDescription nothing = cv::DescribeException(std::exception_ptr());
  EXPECT_FALSE(nothing.IsObject);
  EXPECT_EQ(nothing.Message, "Unknown exception");
}

}  // namespace
