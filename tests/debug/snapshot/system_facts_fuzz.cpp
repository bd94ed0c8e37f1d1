// Every parser of what the system returns for a report, on arbitrary bytes: registry
// data of any type and size, locale and code-page texts, device values, file names,
// version strings and addresses must give a result or nothing, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ExceptionLog/debug/modules/ModuleFileFacts.h"
#include "ExceptionLog/debug/snapshot/SystemFacts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint32_t type = data[0] % 8;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)cv::RegistryText(type, text);
  (void)cv::RegistryNumber(type, text);
  (void)cv::WithoutZeros(text);
  (void)cv::VideoKeyFromDeviceValue(text);
  (void)cv::LocaleIdFromText(text);
  (void)cv::CodePageFromText(text);
  (void)cv::ModuleFileNameText(text);
  (void)cv::PathComponents(text);
  (void)cv::FolderText(text);
  (void)cv::ShortVersion(text);
  (void)cv::FoldControlCharacters(text);
  (void)cv::PrinterFromProfileDevice(text);
  (void)cv::PaddedAddress(text);
  (void)cv::VersionValueText(text.data(), text.size());
  cv::TAdapterFacts adapter;
  adapter.Dhcp = (data[0] & 8) != 0;
  adapter.IpAddress = std::string(text.substr(0, text.size() / 2));
  adapter.Gateway = std::string(text.substr(text.size() / 2));
  adapter.DnsServers = std::vector<std::string>{std::string(text)};
  (void)cv::NetworkTexts({adapter, adapter});
  if (size >= 9) {
    double days;
    __builtin_memcpy(&days, data + 1, sizeof days);
    if (const auto t = cv::TimeFromDays(days)) (void)cv::MailDateText(*t, static_cast<std::int8_t>(data[0]) * 15);
  }
  return 0;
}
