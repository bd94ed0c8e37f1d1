// Fuzzes the log loader, the item reader and writer and the XML conversion with
// arbitrary file contents: no crash, no hang, no leak.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ExceptionLog/report/log/LogFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte chooses the length of an item number taken from the next bytes.
  std::string item = "2.7";
  if (size > 0) {
    const std::size_t n = data[0] % 6;
    if (n > 0 && size > n) item.assign(reinterpret_cast<const char*>(data + 1), n);
    data += 1 + (size > n ? n : 0);
    size -= 1 + (size > n ? n : 0);
  }
  const std::string content(reinterpret_cast<const char*>(data), size);
  cv::TLogFile log("", true);
  log.LoadFromText(content);
  for (int i = 0; i < log.ReportCount(); ++i) {
    const std::string v = log.GetItemValue(item, i);
    (void)log.GetItemValue("2.8", i);
    (void)log.ReportVersion(i);
    log.SetItemValue(item, v + "\r\nx: y", i, "Label");
    log.SetItemValue("2.9", "New", i, "Status");
  }
  (void)log.FindReport({item, "2.7"}, {"5C1E", ""});
  (void)cv::ReportItemValue(content, item);
  log.NamesPassword = "pw";
  (void)log.XmlText();
  (void)log.LogText();
  return 0;
}
