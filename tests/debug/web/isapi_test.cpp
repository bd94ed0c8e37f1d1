// An ISAPI extension that carries the library, in our own small server
// (isapi_host.h): a fault or a throw in a request is answered on that request's
// connection with "200 Error", the header block and the error page, never on another
// one in flight, nor on one in flight when the fault belongs to no request; a request
// that began its answer gets no second header; the report's call stack is the fault's,
// also for an exception no C++ catch sees. A DLL without "HttpExtensionProc" is no
// extension. isapi_test.py runs this and then opens the archive the begun request's
// report kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/debug/web/isapi_host.h"

namespace {

using isapi_host::TConnection;
using isapi_host::TServer;

const std::string kDir = CV_ISAPI_DIR;

std::string Native(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

std::string RunFolder(const std::string& name) {
  const std::string folder = Native(kDir + "/runs/isapi/" + name);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder, ec);
  return folder;
}

std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The log the library wrote in folder (the extension's name with ".cvf").
std::string LogIn(const std::string& folder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    if (entry.path().extension() == ".cvf") return ReadText(entry.path());
  return std::string();
}

// Whether a row of the log's call-stack table names procedure at line (a cell such as
// "57[1]").
bool StackNames(const std::string& log, const std::string& procedure, int line) {
  const std::size_t table = log.find("Call Stack Information:");
  if (table == std::string::npos) return false;
  std::istringstream in(log.substr(table));
  for (std::string row; std::getline(in, row);)
    if (row.find("|" + procedure + " ") != std::string::npos &&
        row.find("|" + std::to_string(line) + "[") != std::string::npos)
      return true;
  return false;
}

// The error page's answer: one header send with "200 Error" whose block gives the
// page's true length, and the page with its id comment.
void ExpectErrorAnswer(const TConnection& c) {
  EXPECT_EQ(c.Result, static_cast<DWORD>(HSE_STATUS_SUCCESS));
  ASSERT_EQ(c.Statuses.size(), 1u);
  EXPECT_EQ(c.Statuses[0], "200 Error");
  EXPECT_EQ(c.Ecb.dwHttpStatusCode, 200u);
  EXPECT_EQ(c.BodyAtHeader[0], 0u);
  EXPECT_EQ(c.Headers[0], "Content-Type: text/html\r\nContent-Length: " + std::to_string(c.Body.size()) +
                              "\r\nContent:\r\n\r\n");
  EXPECT_NE(c.Body.find("<!-- Corvane ID: "), std::string::npos);
  EXPECT_NE(c.Body.find("history.go(-1)"), std::string::npos);
}

class Isapi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TServer(Native(kDir + "/corvane_isapi_test.dll")); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->Ready()) << "the extension did not load"; }

  static void LogTo(const std::string& folder) {
    server_->Export<void (*)(const char*)>("IsapiTestLogFolder")(folder.c_str());
  }
  static int Line(const char* which) { return server_->Export<int (*)(const char*)>("IsapiTestLine")(which); }
  static std::string Exported(const char* name) { return server_->Export<const char* (*)()>(name)(); }

  static TServer* server_;
};
TServer* Isapi::server_ = nullptr;

TEST_F(Isapi, TheLibraryKnowsItIsAnExtension) {
  EXPECT_EQ(server_->Export<int (*)()>("IsapiTestKind")(), 1);  // TWebKind::Isapi
}

TEST_F(Isapi, ANormalRequestIsLeftAlone) {
  const std::string folder = RunFolder("normal");
  LogTo(folder);
  auto c = server_->Run("s=normal");
  EXPECT_EQ(c->Result, static_cast<DWORD>(HSE_STATUS_SUCCESS));
  EXPECT_EQ(c->Statuses, std::vector<std::string>{"200 OK"});
  EXPECT_EQ(c->Body, Exported("IsapiTestNormalPage"));
  // The server's own callbacks are back in its control block.
  EXPECT_EQ(c->Ecb.WriteClient, &isapi_host::WriteClient);
  EXPECT_EQ(c->Ecb.ServerSupportFunction, &isapi_host::ServerSupportFunction);
  EXPECT_TRUE(LogIn(folder).empty());
}

struct TFaultCase {
  const char* Scenario;
  const char* Procedure;  // the faulting function, in the report's call stack
  const char* LineKey;
  const char* Message;    // as the visitor's page shows it
};

TEST_F(Isapi, AFaultIsAnsweredWithTheErrorPageOnItsConnection) {
  const TFaultCase cases[] = {
      {"av", "WriteToNowhere", "av", "Access violation at address "},
      // The visitor's path goes into the message: escaped in the page.
      {"throw", "ThrowNoRecord", "throw", "No record for &lt;b&gt;/x&lt;/b&gt;"},
      // No C++ catch sees these: the system's exception chain brings them.
      {"system", "LengthOfNowhere", "system", "in module &#039;msvcrt.dll&#039;"},
      {"raise", "RaiseForeign", "raise", "External exception E0424242"},
  };
  for (const TFaultCase& k : cases) {
    SCOPED_TRACE(k.Scenario);
    const std::string folder = RunFolder(k.Scenario);
    LogTo(folder);
    auto c = server_->Run(std::string("s=") + k.Scenario, "/x");
    ExpectErrorAnswer(*c);
    EXPECT_NE(c->Body.find(k.Message), std::string::npos) << c->Body;
    EXPECT_EQ(c->Body.find("<b>"), std::string::npos);
    EXPECT_EQ(c->Ecb.WriteClient, &isapi_host::WriteClient);
    EXPECT_EQ(c->Ecb.ServerSupportFunction, &isapi_host::ServerSupportFunction);
    const std::string log = LogIn(folder);
    EXPECT_TRUE(StackNames(log, k.Procedure, Line(k.LineKey)))
        << k.Procedure << " line " << Line(k.LineKey) << "\n" << log.substr(0, log.find("Modules Information"));
  }
}

TEST_F(Isapi, AFaultWhoseVisitorHasGoneEndsTheRequestWithAnError) {
  const std::string folder = RunFolder("gone");
  LogTo(folder);
  auto c = server_->Run("s=av", "/page", true);
  EXPECT_EQ(c->Result, static_cast<DWORD>(HSE_STATUS_ERROR));
  EXPECT_TRUE(c->Statuses.empty());
  EXPECT_TRUE(c->Body.empty());
  // Still reported.
  EXPECT_TRUE(StackNames(LogIn(folder), "WriteToNowhere", Line("av")));
}

TEST_F(Isapi, OneOfTwoRequestsInFlightFaults) {
  const std::string folder = RunFolder("overlap");
  LogTo(folder);
  // The faulting request comes in first and the other one after it, half-way through
  // its page when the first faults: the page goes to the request that faulted, not to
  // the one that came in last.
  auto faulting = server_->Start("s=gated_av", "/page", true);
  ASSERT_EQ(WaitForSingleObject(faulting->AtGate, 60000), WAIT_OBJECT_0);
  auto other = server_->Start("s=gated", "/page", true);
  ASSERT_EQ(WaitForSingleObject(other->AtGate, 60000), WAIT_OBJECT_0);
  SetEvent(faulting->Gate);
  ASSERT_TRUE(TServer::Wait(*faulting));
  ExpectErrorAnswer(*faulting);
  EnterCriticalSection(&other->Lock);
  const std::string before = other->Body;
  const std::size_t headers = other->Statuses.size();
  LeaveCriticalSection(&other->Lock);
  const std::string normal = Exported("IsapiTestNormalPage");
  EXPECT_EQ(headers, 1u);
  EXPECT_EQ(before, normal.substr(0, before.size()));
  EXPECT_LT(before.size(), normal.size());
  SetEvent(other->Gate);
  ASSERT_TRUE(TServer::Wait(*other));
  EXPECT_EQ(other->Result, static_cast<DWORD>(HSE_STATUS_SUCCESS));
  EXPECT_EQ(other->Statuses, std::vector<std::string>{"200 OK"});
  EXPECT_EQ(other->Body, normal);
}

TEST_F(Isapi, ARequestThatBeganItsAnswerGetsOnlyThePage) {
  const std::string folder = RunFolder("begun");
  LogTo(folder);
  auto c = server_->Run("s=begun");
  EXPECT_EQ(c->Result, static_cast<DWORD>(HSE_STATUS_SUCCESS));
  EXPECT_EQ(c->Statuses, std::vector<std::string>{"200 OK"});
  const std::string begun = Exported("IsapiTestBegunPage");
  ASSERT_EQ(c->Body.substr(0, begun.size()), begun);
  const std::string page = c->Body.substr(begun.size());
  EXPECT_EQ(page.rfind("<title>", 0), 0u) << page;
  EXPECT_NE(page.find("<!-- Corvane ID: "), std::string::npos);
  // isapi_test.py compares the report's saved last page with this.
  std::ofstream(folder + "\\expected_last_page.html", std::ios::binary) << begun;
}

// The library's warnings go to the debugger output; without a debugger, the system
// raises each line as an exception that a vectored handler sees first.
CRITICAL_SECTION g_debugLock;
std::vector<std::string>* g_debugLines = nullptr;

LONG CALLBACK KeepDebugOutput(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* r = info->ExceptionRecord;
  if (r->ExceptionCode == DBG_PRINTEXCEPTION_C && r->NumberParameters >= 2 && r->ExceptionInformation[1] != 0) {
    EnterCriticalSection(&g_debugLock);
    if (g_debugLines != nullptr)
      g_debugLines->emplace_back(reinterpret_cast<const char*>(r->ExceptionInformation[1]),
                                 static_cast<std::size_t>(r->ExceptionInformation[0]));
    LeaveCriticalSection(&g_debugLock);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

DWORD WINAPI CallOnThread(void* procedure) {
  reinterpret_cast<void (*)()>(procedure)();
  return 0;
}

TEST_F(Isapi, AFaultOutsideAnyRequestSendsNoPageToARequestInFlight) {
  const std::string folder = RunFolder("outside");
  LogTo(folder);
  InitializeCriticalSection(&g_debugLock);
  std::vector<std::string> lines;
  g_debugLines = &lines;
  void* handler = AddVectoredExceptionHandler(1, &KeepDebugOutput);
  auto inFlight = server_->Start("s=gated", "/page", true);
  ASSERT_EQ(WaitForSingleObject(inFlight->AtGate, 60000), WAIT_OBJECT_0);
  const auto fault = server_->Export<void (*)()>("IsapiTestFaultOutsideRequest");
  HANDLE thread = CreateThread(nullptr, 0, &CallOnThread, reinterpret_cast<void*>(fault), 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
  CloseHandle(thread);
  SetEvent(inFlight->Gate);
  ASSERT_TRUE(TServer::Wait(*inFlight));
  RemoveVectoredExceptionHandler(handler);
  EnterCriticalSection(&g_debugLock);
  g_debugLines = nullptr;
  LeaveCriticalSection(&g_debugLock);
  EXPECT_EQ(inFlight->Body, Exported("IsapiTestNormalPage"));
  EXPECT_EQ(inFlight->Statuses, std::vector<std::string>{"200 OK"});
  bool warned = false;
  for (const std::string& line : lines) warned = warned || line.find("[ISAPI] ServerECB = nil") != std::string::npos;
  EXPECT_TRUE(warned) << lines.size() << " debugger lines";
  EXPECT_TRUE(StackNames(LogIn(folder), "WriteToNowhere", Line("av")));
}

TEST(IsapiRecognition, ADllWithoutTheExportIsNoExtension) {
  TServer other(Native(kDir + "/corvane_isapi_none.dll"));
  ASSERT_NE(other.Module(), nullptr);
  EXPECT_FALSE(other.Ready());
  EXPECT_EQ(other.Export<int (*)()>("IsapiTestKind")(), 0);  // TWebKind::None
}

}  // namespace
