// Call stacks in the reports of real faults: the test host faults three calls deep
// (or inside a DLL that has no debug data), and the report's call-stack table must
// name each frame's unit, class, procedure and line, start with the fault address in
// the exception thread's block, and show the other threads the options choose with
// the thread that started them.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/handling/host_run.h"

namespace {

using namespace host_run;

struct TStackRow {
  std::string Address, Module, Unit, Class, Procedure, Line;
};

struct TThreadBlock {
  std::string Header;  // "*Exception Thread: ID=...", "Running Thread: ...", "Calling Thread: ..."
  std::vector<TStackRow> Rows;
};

std::string Trimmed(const std::string& s) {
  const std::size_t a = s.find_first_not_of(' ');
  const std::size_t b = s.find_last_not_of(' ');
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// The blocks of the report's call-stack table.
std::vector<TThreadBlock> CallStackBlocks(const std::string& log) {
  std::vector<TThreadBlock> blocks;
  const std::size_t start = log.find("Call Stack Information:");
  if (start == std::string::npos) return blocks;
  std::istringstream in(log.substr(start));
  std::string line;
  std::getline(in, line);  // the title
  int rules = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || (line[0] != '|' && line[0] != '-')) break;  // the table's end
    if (line[0] == '-') {
      ++rules;
      continue;
    }
    if (rules < 2) continue;  // the column headers
    const auto cells = Fields(line.substr(1, line.size() - 2));
    if (cells.size() == 1) {
      if (line.find("Thread: ID=") != std::string::npos) blocks.push_back(TThreadBlock{Trimmed(cells[0]), {}});
      continue;
    }
    if (cells.size() == 6 && !blocks.empty())
      blocks.back().Rows.push_back(TStackRow{Trimmed(cells[0]), Trimmed(cells[1]), Trimmed(cells[2]),
                                             Trimmed(cells[3]), Trimmed(cells[4]), Trimmed(cells[5])});
  }
  return blocks;
}

// The line number of a "149[1]" cell.
std::string LineOf(const std::string& cell) { return cell.substr(0, cell.find('[')); }

std::string ReportItem(const std::string& log, const std::string& item) {
  const std::size_t at = log.find(item);
  if (at == std::string::npos) return std::string();
  const std::size_t colon = log.find(':', at);
  const std::size_t end = log.find_first_of("\r\n", colon);
  return Trimmed(log.substr(colon + 1, end - colon - 1));
}

TEST(CallStacks, AFaultThreeCallsDeepNamesEveryFrameAndTheOtherThreads) {
  const TRun run = RunHost("default", "deep_fault");
  ASSERT_EQ(run.ExitCode, 0u);
  ASSERT_TRUE(run.LogExists);
  const auto lines = Fields(Starting(run.Trace, "lines|").at(0));
  const auto threads = Fields(Starting(run.Trace, "threads|").at(0));
  const auto blocks = CallStackBlocks(run.Log);
  ASSERT_GE(blocks.size(), 3u) << run.Log;

  // The exception thread first, the fault address its first entry, then the calls.
  EXPECT_EQ(blocks[0].Header.rfind("*Exception Thread: ID=" + threads[1] + ";", 0), 0u) << blocks[0].Header;
  EXPECT_NE(blocks[0].Header.find("[Main]"), std::string::npos);
  // The fault address first, then each caller at the line of its call; the called
  // routines' own entries (direct calls name their target too) may come between.
  ASSERT_FALSE(blocks[0].Rows.empty());
  const struct {
    const char* Procedure;
    std::string Line;
  } expected[] = {{"Level3", lines[3]}, {"Level2", lines[2]}, {"Level1", lines[1]}};
  std::size_t at = 0;
  for (const auto& x : expected) {
    SCOPED_TRACE(x.Procedure);
    while (at < blocks[0].Rows.size() &&
           !(blocks[0].Rows[at].Procedure == x.Procedure && LineOf(blocks[0].Rows[at].Line) == x.Line))
      ++at;
    ASSERT_LT(at, blocks[0].Rows.size()) << run.Log;
    const TStackRow& r = blocks[0].Rows[at];
    EXPECT_EQ(r.Module, "corvane_host_default.exe");
    EXPECT_EQ(r.Unit, "host_win32.cpp");
    EXPECT_EQ(r.Class, "(anonymous namespace)::TDeepChain");
    if (x.Procedure == std::string("Level3")) {
      EXPECT_EQ(at, 0u) << "the fault address comes first";
    }
  }

  // The waiting Thread as a running thread, then the main thread that started it.
  bool running = false, calling = false;
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    if (blocks[i].Header.rfind("Running Thread: ID=" + threads[2] + ";", 0) == 0) {
      running = true;
      calling = i + 1 < blocks.size() && blocks[i + 1].Header.rfind("Calling Thread: ID=" + threads[1] + ";", 0) == 0;
      bool executeSeen = false;
      for (const TStackRow& r : blocks[i].Rows) executeSeen = executeSeen || r.Procedure == "Execute";
      EXPECT_TRUE(executeSeen) << "the waiting thread's Execute is on its stack";
    }
  }
  EXPECT_TRUE(running) << run.Log;
  EXPECT_TRUE(calling) << "the main thread started it";
}

TEST(CallStacks, TheErrorIdentifierFollowsTheFaultingLine) {
  const TRun first = RunHost("default", "deep_fault");
  const TRun again = RunHost("default", "deep_fault");
  const TRun other = RunHost("default", "deep_fault_other_line");
  const std::string id = ReportItem(first.Log, "2.7 ID");
  ASSERT_EQ(id.size(), 4u) << first.Log;
  EXPECT_EQ(ReportItem(again.Log, "2.7 ID"), id) << "the same fault, the same identifier";
  EXPECT_NE(ReportItem(other.Log, "2.7 ID"), id) << "a fault on another line";
}

TEST(CallStacks, ADllWithoutDataIsNamedByItsExports) {
  // The DLL's code carries no tables to unwind a fault through: after the report the
  // exception cannot reach the program's handler, and the program ends.
  const TRun run = RunHost("default", "export_fault");
  ASSERT_TRUE(Starting(run.Trace, "no_fixture|").empty()) << run.Trace[2];
  // The export: its name only; code no export covers: the module only; the host's
  // own code: its line.
  EXPECT_EQ(Starting(run.Trace, "details|"), std::vector<std::string>{"details|2|1|4"});
  const auto blocks = CallStackBlocks(run.Log);
  ASSERT_FALSE(blocks.empty()) << run.Log;
  ASSERT_FALSE(blocks[0].Rows.empty());
  EXPECT_EQ(blocks[0].Rows[0].Module, "corvane_fixture_exports.dll");
  EXPECT_EQ(blocks[0].Rows[0].Procedure, "CorvaneFixtureFault");
  EXPECT_TRUE(blocks[0].Rows[0].Line.empty());
}

}  // namespace
