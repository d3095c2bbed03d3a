// A byte buffer kept per thread between uses, so that the buffers of a request do not
// have to be allocated again for the next one on the same thread.
#pragma once

#include <string>

namespace platform::zip {

class PooledBuffer {
 public:
  // Which of the per-thread spare buffers to draw from.
  enum class Slot { kDirectory, kInput, kOutput };

  explicit PooledBuffer(Slot slot);
  ~PooledBuffer();
  PooledBuffer(PooledBuffer&& other) noexcept;
  PooledBuffer& operator=(PooledBuffer&&) = delete;
  PooledBuffer(const PooledBuffer&) = delete;

  // Gives the buffer back to the calling thread's spares now rather than when this goes;
  // it is empty afterwards.
  void GiveBack();

  std::string& operator*() { return buf_; }
  std::string* operator->() { return &buf_; }
  const std::string& operator*() const { return buf_; }
  const std::string* operator->() const { return &buf_; }

 private:
  Slot slot_;
  std::string buf_;
};

}  // namespace platform::zip
