// Byte streams for the options block: a reader over memory that knows how much is
// left (so a length field can be checked before anything is allocated) and a writer
// that appends to a string. Portable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace cv {

// A stream ended before a field was complete, or a field announced more bytes than
// the stream holds. The message names the field being read.
class EReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value could not be converted (for example assigning options from nothing).
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TInStream {
 public:
  virtual ~TInStream() = default;
  // Copies up to n bytes into buf and returns how many were copied.
  virtual std::size_t Read(void* buf, std::size_t n) = 0;
  // Bytes left to read.
  virtual std::uint64_t Remaining() const = 0;
};

class TOutStream {
 public:
  virtual ~TOutStream() = default;
  virtual void Write(const void* buf, std::size_t n) = 0;
};

// Reads a buffer that the caller keeps alive.
class TMemoryInStream final : public TInStream {
 public:
  TMemoryInStream(const void* data, std::size_t size)
      : data_(static_cast<const std::uint8_t*>(data)), size_(data ? size : 0) {}
  explicit TMemoryInStream(std::string_view bytes) : TMemoryInStream(bytes.data(), bytes.size()) {}

  std::size_t Read(void* buf, std::size_t n) override;
  std::uint64_t Remaining() const override { return size_ - pos_; }
  std::size_t Position() const { return pos_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Appends to Data.
class TStringOutStream final : public TOutStream {
 public:
  void Write(const void* buf, std::size_t n) override {
    if (n != 0) Data.append(static_cast<const char*>(buf), n);
  }
  std::string Data;
};

}  // namespace cv
