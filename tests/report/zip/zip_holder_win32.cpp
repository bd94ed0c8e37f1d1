// A child process for the archive tests: opens a file the way the argument says
// ("write": for writing, sharing reading and writing; "read": for reading only,
// sharing reading; "lock": for reading, sharing both, with the whole file locked
// exclusively), signals the event "<tag>.ready" and keeps the file open until the
// event "<tag>.release" is set.
#include <windows.h>

#include <string>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string mode = argv[1], file = argv[2], tag = argv[3];
  const bool write = mode == "write";
  HANDLE h = CreateFileA(file.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                         mode == "read" ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 3;
  OVERLAPPED whole{};
  if (mode == "lock" && !LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole))
    return 5;
  if (write) {
    DWORD put = 0;
    SetFilePointer(h, 0, nullptr, FILE_END);
    WriteFile(h, "more\r\n", 6, &put, nullptr);
  }
  HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, (tag + ".ready").c_str());
  HANDLE release = OpenEventA(SYNCHRONIZE, FALSE, (tag + ".release").c_str());
  if (ready == nullptr || release == nullptr) return 4;
  SetEvent(ready);
  WaitForSingleObject(release, 60000);
  CloseHandle(h);
  return 0;
}
