/*
 * Describes a thrown exception using the Itanium ABI's runtime type data. TypeName demangles a
 * type_info, IsClassType separates class types from scalars, and AncestorNames walks base-class
 * records breadth first. DescribeException combines them, then rethrows the exception to read its
 * message.
 */
#include "ExceptionLog/core/manager/ExceptionClass.h"

#include <cxxabi.h>

#include <cstdlib>
#include <deque>
#include <memory>

namespace cv {

std::string TypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  // When demangling fails (status not 0), the raw mangled name is returned instead.
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

bool IsClassType(const std::type_info& type) {
  return dynamic_cast<const abi::__class_type_info*>(&type) != nullptr;
}

std::vector<std::string> AncestorNames(const std::type_info& type) {
  std::vector<std::string> names;
  std::vector<const std::type_info*> seen;
  std::deque<const abi::__class_type_info*> queue;
  // Bases are deduplicated by type_info equality. For example, with D : B, C where both share a
  // virtual A, the result is B, C, A.
  const auto push = [&](const abi::__class_type_info* base) {
    for (const std::type_info* s : seen)
      if (*s == *base) return;  // a virtual base reached along two paths
    seen.push_back(base);
    queue.push_back(base);
    names.push_back(TypeName(*base));
  };
  if (const auto* cls = dynamic_cast<const abi::__class_type_info*>(&type)) queue.push_back(cls);
  while (!queue.empty()) {
    const abi::__class_type_info* cls = queue.front();
    queue.pop_front();
    // A class without bases matches neither branch, so nothing is queued.
    if (const auto* single = dynamic_cast<const abi::__si_class_type_info*>(cls)) {
      push(single->__base_type);
    } else if (const auto* multi = dynamic_cast<const abi::__vmi_class_type_info*>(cls)) {
      for (unsigned i = 0; i < multi->__base_count; ++i) push(multi->__base_info[i].__base_type);
    }
  }
  return names;
}

TExceptionDescription DescribeException(const std::exception_ptr& exception, const std::type_info* type) {
  TExceptionDescription d;
  if (!exception) {
    d.Message = "Unknown exception";
    return d;
  }
  if (type == nullptr) type = exception.__cxa_exception_type();
  if (type != nullptr && IsClassType(*type)) {
    d.IsObject = true;
    d.ClassName = TypeName(*type);
    d.Ancestors = AncestorNames(*type);
  }
  try {
    // Rethrowing is the only way to reach the object's what() or text.
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    d.Message = e.what();
  } catch (const char* text) {
    d.Message = text != nullptr ? text : "";
  } catch (...) {
    d.Message = type != nullptr ? "Exception of type " + TypeName(*type) : "Unknown exception";
  }
  return d;
}

}  // namespace cv
