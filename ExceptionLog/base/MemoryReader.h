// Reading another address space (or our own, at guessed addresses) safely.
//
// A guessed address (a stack slot, an instruction pointer, an operand's value) may
// point anywhere: before any byte of it is read, the whole range must be known to be
// committed and readable. Every reader answers that question first; Read refuses a
// range that does not pass it, so a caller cannot read around the test by mistake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace cv {

class IMemoryReader {
public:
  virtual ~IMemoryReader() = default;

  // True when every byte of [address, address + size) is committed and readable.
  // A range that wraps around the end of the 32-bit address space is never readable;
  // an empty range is.
  virtual bool IsReadable(std::uint32_t address, std::uint32_t size) const = 0;

  // Copies [address, address + size) into out. False, with out untouched, when the
  // range does not pass IsReadable (or vanished between the test and the copy).
  virtual bool Read(std::uint32_t address, void* out, std::uint32_t size) const = 0;

  // How many of the max bytes from address on are readable, counted from address;
  // one answer for a whole stretch lets a caller that reads many small pieces test
  // once. The default answers for the whole range only: max, or 0 when any of it is
  // not readable.
  virtual std::uint32_t ReadableRun(std::uint32_t address, std::uint32_t max) const {
    return IsReadable(address, max) ? max : 0;
  }
  // Copies a range the caller has just found readable (through ReadableRun), without
  // testing it again. Memory that vanished since then faults; the caller must expect
  // that (the library's code turns such a fault into an exception it can catch).
  virtual void ReadKnownReadable(std::uint32_t address, void* out, std::uint32_t size) const {
    Read(address, out, size);
  }
};

// Bytes held in memory that stand at a given base address: tests, and code copied
// out of another process. Nothing outside [base, base + size) is readable.
class TBufferMemoryReader final : public IMemoryReader {
public:
  TBufferMemoryReader() = default;
  TBufferMemoryReader(std::uint32_t base, std::vector<std::uint8_t> bytes)
      : base_(base), bytes_(std::move(bytes)) {}

  bool IsReadable(std::uint32_t address, std::uint32_t size) const override;
  bool Read(std::uint32_t address, void* out, std::uint32_t size) const override;
  std::uint32_t ReadableRun(std::uint32_t address, std::uint32_t max) const override;

  std::uint32_t Base() const { return base_; }
  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

private:
  std::uint32_t base_ = 0;
  std::vector<std::uint8_t> bytes_;
};

#if defined(_WIN32)
// How many of the max bytes from address on are committed and readable in the running
// process, counted from address: the readability test that every guessed read of the
// library (stack walks, the listing, code patching) goes through.
std::uint32_t ReadableLength(std::uint32_t address, std::uint32_t max);

// Reads a module's image as the loader mapped it at base, by RVA within its size
// (SizeOfImage). The stretch one readability test finds serves every read inside it:
// walking an import or export table is thousands of small reads, and each test is a
// system call.
std::function<bool(std::uint32_t rva, void* out, std::size_t n)> LoadedImageReader(std::uint32_t base,
                                                                                   std::uint32_t size);

// The running process's own address space, tested with VirtualQuery: every page of
// the range must be committed, neither guard nor no-access, and readable.
class TProcessMemoryReader final : public IMemoryReader {
public:
  bool IsReadable(std::uint32_t address, std::uint32_t size) const override;
  bool Read(std::uint32_t address, void* out, std::uint32_t size) const override;
  std::uint32_t ReadableRun(std::uint32_t address, std::uint32_t max) const override {
    return ReadableLength(address, max);
  }
  // A byte loop of our own, not the C runtime's copy: a fault in it can be unwound.
  void ReadKnownReadable(std::uint32_t address, void* out, std::uint32_t size) const override;
};
#endif

}  // namespace cv
