// The operating-system services the portable code needs, behind one interface: the
// environment, the computer and module names, files and folders, and the shared
// "MODULE" block. The system's implementation is Win32 in the target build
// (Platform_win32.cpp) and the C and C++ libraries in the host build
// (Platform_host.cpp); tests derive from TPlatform to stand in for the system where
// a real one cannot produce the case (a file that cannot be created, no profile).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace cv {

// A file could not be opened, read or written; the message names the file.
class EFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TPlatform {
 public:
  virtual ~TPlatform() = default;

  // ---- environment and names ----

  // The value of an environment variable, empty when it is not set.
  virtual std::string Environment(const std::string& name);
  // Expands %NAME% environment variables; unknown names stay as written.
  virtual std::string ExpandEnvironment(std::string_view text);
  // The computer's name as the system reports it (empty when unknown).
  virtual std::string ComputerName();
  // The running program's file name (with folder).
  virtual std::string ProgramFileName();
  // File name of the module that contains this library (the running module).
  virtual std::string RunningModuleFileName();
  // The running module's handle (its load address).
  virtual std::uint32_t RunningModuleHandle();
  virtual std::uint32_t ProcessId();
  // A line for the debugger (standard error on the host): warnings and internal errors.
  virtual void DebugOutput(const std::string& text);

  // ---- files ----

  // Whether the file opens for reading (readOnly) or for reading and writing,
  // creating it when needed; a file created only for the check is deleted again.
  virtual bool CanUse(const std::string& fileName, bool readOnly);
  // Creates a folder and the missing folders above it; true when it exists after.
  virtual bool MakeFolders(const std::string& folder);
  // Reads a file opened for reading with others allowed to read but not write;
  // creates or truncates and writes a file. Both throw EFileError.
  virtual std::string ReadWholeFile(const std::string& fileName);
  virtual void WriteWholeFile(const std::string& fileName, std::string_view data);

  // ---- the shared "MODULE" block ----
  //
  // A named memory mapping backed by the paging file, named by ModuleBlockName. It
  // holds a u32 size and then that many bytes: a single 0 when nothing was
  // published, or 1 followed by the options block.

  // Replaces the running module's block with payload (a previous block of this
  // process is closed). False when the system refused.
  virtual bool PublishModuleBlock(std::string_view payload);
  // Reads the block of a module of this process (by module handle); nothing when no
  // such block exists or its size field does not fit the mapping.
  virtual std::optional<std::string> ReadModuleBlock(std::uint32_t moduleHandle);

  // True when a module file name denotes the running module (file names are compared
  // without regard to case).
  virtual bool IsRunningModule(std::string_view moduleFileName);
};

// The system's services.
TPlatform& SystemPlatform();

// The block's name: the process id and the module handle as 8 upper-case hexadecimal
// digits each, then "MODULE".
std::string ModuleBlockName(std::uint32_t processId, std::uint32_t moduleHandle);

}  // namespace cv
