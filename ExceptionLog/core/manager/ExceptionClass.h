// What the library knows of a thrown C++ object: its class name as a report and the
// filters write it (the demangled name, "EAccessViolation", "ns::EMine"), the names
// of its base classes from the Itanium ABI's type_info chain (single, multiple and
// virtual inheritance), and its message. A throw of a non-class value (an int, a
// const char*) is no exception object: it has no class and no ancestors, and is
// described without a crash. Portable.
#pragma once

#include <exception>
#include <string>
#include <typeinfo>
#include <vector>

namespace cv {

struct TExceptionDescription {
  bool IsObject = false;               // a thrown object of class type
  std::string ClassName;               // "" when no object
  std::vector<std::string> Ancestors;  // every base class, nearest first, each once
  std::string Message;                 // what() of a std::exception; else a fixed text
};

// The demangled name of a type ("int", "EAbort", "cv::TFoo").
std::string TypeName(const std::type_info& type);

// The base classes of a class type, nearest first (breadth first over the chain),
// each named once; empty for a class without bases and for a non-class type.
std::vector<std::string> AncestorNames(const std::type_info& type);

// Whether the type is a class (or union) type, i.e. a thrown value of it is an
// exception object.
bool IsClassType(const std::type_info& type);

// Describes an exception; `type` is the thrown type when known (null: taken from the
// exception itself). An empty pointer is described as no object with the message
// "Unknown exception".
TExceptionDescription DescribeException(const std::exception_ptr& exception, const std::type_info* type = nullptr);

}  // namespace cv
