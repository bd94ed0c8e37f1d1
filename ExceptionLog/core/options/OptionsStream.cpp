/*
 * Copies at most the bytes left in the memory reader's buffer and advances its position.
 */
#include "ExceptionLog/core/options/OptionsStream.h"

#include <cstring>

namespace cv {

std::size_t TMemoryInStream::Read(void* buf, std::size_t n) {
  const std::size_t left = size_ - pos_;
  // With 10 bytes left, asking for 16 copies 10; at the end it copies 0.
  if (n > left) n = left;
  if (n != 0) std::memcpy(buf, data_ + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace cv
