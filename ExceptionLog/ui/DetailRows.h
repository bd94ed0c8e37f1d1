// The rows of the detailed dialog's list pages, from the report's data, and the
// source-location record a call-stack row sends to a development tool. Portable.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ExceptionLog/report/log/ReportLayout.h"

namespace cv {

// Icons of the list pages (images of the list's image list).
enum TRowIcon : int { riNone = -1, riLibrary = 0, riPackage = 1, riProgram = 2, riSourceUnit = 3 };

struct TDetailRow {
  std::vector<std::string> Cells;
  std::string Title;
  bool IsHeader = false;
  std::uint8_t HeaderFlags = 0;  // IsPrimaryStack + 2 × IsFaultAddress
  int Icon = riNone;
  std::uint32_t Address = 0;  // a call-stack data row's address
};

// The icon of a module by its file name's extension.
int ModuleIcon(std::string_view fileName);

// The call-stack page: the report's table rules, a thread block as one header row
// (preceded by a blank row before every later primary block), and entries known only
// to their unit inside the program itself left out.
std::vector<TDetailRow> CallStackRows(const TReportData& data, const TReportSettings& settings);
std::vector<TDetailRow> ModuleRows(const TReportData& data);
std::vector<TDetailRow> ProcessRows(const TReportData& data);

// The 376-byte source-location record of a call-stack row.
constexpr std::size_t kSourceLocationSize = 376;
using TSourceLocationRecord = std::array<std::uint8_t, kSourceLocationSize>;
struct TSourceLocation {
  std::string ModuleFile, Unit, Class, Procedure;
  std::string LineCell;  // "212[6]"
  std::uint32_t ModuleValue1 = 0, ModuleValue2 = 0;
};
TSourceLocationRecord BuildSourceLocationRecord(const TSourceLocation& location);

}  // namespace cv
