// TZipWriter on real files under Wine. The tests write their archives and a manifest
// (manifest.tsv: each archive, its password and the files it must hold, in order)
// into the folder named by CV_ZIP_OUT; check_archives.py then opens every archive with
// Info-ZIP unzip, Python's zipfile and 7-Zip (zip_tests.sh runs both).
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ExceptionLog/report/archive/ZipWriter.h"

namespace cv {
namespace {

std::string OutFolder() {
  const char* out = std::getenv("CV_ZIP_OUT");
  std::string folder = out != nullptr && *out != '\0' ? out : std::string(CV_BUILD_DIR) + "/zip_out";
  for (char& c : folder)
    if (c == '/') c = '\\';
  if (folder.back() != '\\') folder += '\\';
  return folder;
}

// The manifest, opened once per run; Python reads the names with the code page
// written on its first line.
std::ofstream& Manifest() {
  static std::ofstream m = [] {
    std::ofstream f(OutFolder() + "manifest.tsv", std::ios::binary);
    f << "acp\t" << GetACP() << "\n";
    return f;
  }();
  return m;
}

void Expect(const std::string& archive, const std::string& password, const std::vector<std::string>& sources) {
  const std::size_t base = OutFolder().size();
  Manifest() << "archive\t" << archive.substr(base) << "\t" << password << "\n";
  for (const std::string& s : sources) Manifest() << "entry\t" << s.substr(base) << "\n";
  Manifest().flush();
}

std::string Make(const std::string& relative, const std::string& bytes) {
  const std::string path = OutFolder() + relative;
  const std::size_t slash = path.rfind('\\');
  CreateDirectoryA(path.substr(0, slash).c_str(), nullptr);
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

std::string LogText() {
  std::string s;
  for (int i = 0; i < 400; ++i)
    s += "  2." + std::to_string(i) + " Exception Message : Access violation at address 004A1B2C.\r\n";
  return s;
}

// The table of files, each with and without a password.
TEST(ZipWriter, TableOfFilesWithAndWithoutPassword) {
  // A name in the system code page with letters above 127 ("Protokoll_äöü.txt" in
  // Windows-1252 and its kin).
  const std::string nonAscii = "Protokoll_\xE4\xF6\xFC.txt";
  const std::vector<std::string> sources = {
      Make("table\\empty.txt", ""),
      Make("table\\report.log", LogText()),
      Make("table\\random.bin", RandomBytes(3 * 1024 * 1024, 1)),
      Make("table\\" + nonAscii, "non-ASCII name\r\n"),
      Make("table\\one\\same.txt", "from the first folder"),
      Make("table\\two\\same.txt", "from the second folder, longer"),
  };
  for (const std::string password : {"", "S3cret pass"}) {
    SCOPED_TRACE(password);
    const std::string archive = OutFolder() + (password[0] ? "table_pw.zip" : "table.zip");
    {
      TZipWriter zip(archive, password);
      ASSERT_TRUE(zip.IsOpen());
      // Names as given with folders and drive: only the own name is stored.
      for (const std::string& s : sources) EXPECT_TRUE(zip.AddFile(s, s)) << s;
    }
    Expect(archive, password, sources);
  }
}

class TChild {
 public:
  TChild(const std::string& mode, const std::string& file, const std::string& tag) : tag_(tag) {
    ready_ = CreateEventA(nullptr, TRUE, FALSE, (tag + ".ready").c_str());
    release_ = CreateEventA(nullptr, TRUE, FALSE, (tag + ".release").c_str());
    std::string cmd = "\"" + std::string(CV_HOLDER_EXE) + "\" " + mode + " \"" + file + "\" " + tag;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    started_ = CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_) != 0;
    if (started_) {
      HANDLE both[2] = {ready_, pi_.hProcess};
      ready = WaitForMultipleObjects(2, both, FALSE, 60000) == WAIT_OBJECT_0;
    }
  }
  // Lets the child close the file and waits for its end.
  void Release() {
    if (!started_) return;
    SetEvent(release_);
    WaitForSingleObject(pi_.hProcess, 60000);
    CloseHandle(pi_.hProcess);
    CloseHandle(pi_.hThread);
    started_ = false;
  }
  ~TChild() {
    Release();
    CloseHandle(ready_);
    CloseHandle(release_);
  }
  bool ready = false;

 private:
  std::string tag_;
  HANDLE ready_, release_;
  PROCESS_INFORMATION pi_{};
  bool started_ = false;
};

// A file another process writes is left out, the rest stays intact; once the writer
// has closed it, it goes in. A file another process only reads goes in.
TEST(ZipWriter, FilesInUseByAnotherProcess) {
  const std::string written = Make("inuse\\written.log", "first line\r\n");
  const std::string read = Make("inuse\\read.txt", "read by another process");
  const std::string other = Make("inuse\\other.txt", "untouched");
  const std::string archive = OutFolder() + "in_use.zip";
  {
    TChild writer("write", written, "cv_zip_writer");
    TChild reader("read", read, "cv_zip_reader");
    ASSERT_TRUE(writer.ready);
    ASSERT_TRUE(reader.ready);
    TZipWriter zip(archive, "");
    EXPECT_FALSE(zip.AddFile(written, "written.log"));
    EXPECT_TRUE(zip.AddFile(read, "read.txt"));
    EXPECT_TRUE(zip.AddFile(other, "other.txt"));
  }
  Expect(archive, "", {read, other});
  const std::string after = OutFolder() + "in_use_after.zip";
  {
    TZipWriter zip(after, "");
    EXPECT_TRUE(zip.AddFile(written, "written.log"));
  }
  Expect(after, "", {written});
}

// Locked, missing and too large files are left out; an old archive is replaced.
TEST(ZipWriter, LockedMissingAndHugeFilesAreLeftOut) {
  const std::string locked = Make("left\\locked.txt", "locked against reading");
  const std::string kept = Make("left\\kept.txt", "kept");
  const std::string huge = OutFolder() + "left\\huge.bin";
  const std::string archive = OutFolder() + "left_out.zip";
  // An earlier archive with other content at the same place.
  {
    TZipWriter old(archive, "");
    ASSERT_TRUE(old.AddFile(locked, "old-entry.txt"));
  }
  // Another process locks the whole file against reading.
  TChild locker("lock", locked, "cv_zip_locker");
  ASSERT_TRUE(locker.ready);
  // 4 GiB + 10 bytes, sparse: nothing of it is ever read.
  HANDLE big = CreateFileA(huge.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(big, INVALID_HANDLE_VALUE);
  DWORD ignored = 0;
  DeviceIoControl(big, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
  LARGE_INTEGER size;
  size.QuadPart = 0x100000000ll + 10;
  ASSERT_TRUE(SetFilePointerEx(big, size, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(big));
  CloseHandle(big);
  {
    TZipWriter zip(archive, "");
    EXPECT_FALSE(zip.AddFile(locked, "locked.txt"));
    EXPECT_FALSE(zip.AddFile(OutFolder() + "left\\missing.txt", "missing.txt"));
    EXPECT_FALSE(zip.AddFile(huge, "huge.bin"));
    EXPECT_FALSE(zip.AddFile(OutFolder() + "left", "left"));  // a folder
    EXPECT_TRUE(zip.AddFile(kept, "kept.txt"));
  }
  locker.Release();
  DeleteFileA(huge.c_str());
  Expect(archive, "", {kept});
}

// An archive that cannot be created fails every AddFile and raises nothing: in a
// folder that does not exist, and over a file another handle keeps open unshared.
TEST(ZipWriter, AnArchiveThatCannotBeCreated) {
  const std::string source = Make("nocreate\\a.txt", "a");
  const std::string busy = Make("nocreate\\busy.zip", "held open");
  HANDLE h = CreateFileA(busy.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  for (const std::string& path : {OutFolder() + "no\\such\\folder\\x.zip", busy}) {
    SCOPED_TRACE(path);
    TZipWriter zip(path, "pw");
    EXPECT_FALSE(zip.IsOpen());
    EXPECT_FALSE(zip.AddFile(source, "a.txt"));
    EXPECT_FALSE(zip.AddFile(source, "a.txt"));
  }
  CloseHandle(h);
  std::ifstream in(busy, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "held open");
}

}  // namespace
}  // namespace cv
