// The "mailto:" handler of the mail-client tests: writes its command line to the file
// named by CV_MAILTO_RECORD and ends.
#include <windows.h>

#include <cstdio>

int main() {
  char file[1024] = {};
  const DWORD n = GetEnvironmentVariableA("CV_MAILTO_RECORD", file, sizeof file);
  if (n == 0 || n >= sizeof file) return 2;
  FILE* f = std::fopen(file, "wb");
  if (f == nullptr) return 3;
  const char* line = GetCommandLineA();
  std::fputs(line, f);
  std::fclose(f);
  return 0;
}
