// Fuzz target: the CVDATA parsers (resource and appended form, symbol table, leak bytes)
// over arbitrary bytes. The first byte chooses light mode and whether it is the
// running module.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ExceptionLog/core/moduledata/ModuleData.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  cv::TModuleDataRequest req;
  req.LightMode = (data[0] & 1) != 0;
  req.IsRunningModule = (data[0] & 2) != 0;
  req.AskPassword = [] { return std::string("pw"); };
  req.AskPasswordAgain = [] { return std::string(); };
  cv::TModuleData m;
  cv::ParseResourceData(bytes, req, m);
  cv::TModuleData a;
  cv::ParseAppendedData(bytes, req, a);
  if (auto tail = cv::AppendedDataOf(bytes)) cv::ParseAppendedData(*tail, req, a);
  cv::ResourceDataVersion(bytes);
  cv::FindSymbolRecord(bytes, data[0]);
  cv::ReadLeakBytes(bytes);
  cv::TCorvaneModuleOptions o;
  cv::LoadPublishedOptions(bytes, o);
  return 0;
}
