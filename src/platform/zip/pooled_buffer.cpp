/*
 * Lends out a thread's spare string by swapping it into the buffer, and swaps it back on return if
 * its capacity is within the limit.
 */
#include "platform/zip/pooled_buffer.h"

#include <string>
#include <utility>

#include "platform/memory/policy.h"

namespace platform::zip {
namespace {

std::string& spare(PooledBuffer::Slot slot) {
  thread_local std::string directory;
  thread_local std::string input;
  thread_local std::string output;
  switch (slot) {
    case PooledBuffer::Slot::kDirectory:
      return directory;
    case PooledBuffer::Slot::kInput:
      return input;
    case PooledBuffer::Slot::kOutput:
      break;
  }
  return output;
}

}  // namespace

PooledBuffer::PooledBuffer(Slot slot) : slot_(slot) {
  std::string& s = spare(slot);
  buf_.swap(s);
  // Drops the last use's bytes but keeps the capacity.
  buf_.clear();
}

PooledBuffer::PooledBuffer(PooledBuffer&& other) noexcept
    : slot_(other.slot_), buf_(std::move(other.buf_)) {
  // A moved-from string's contents are unspecified; emptied, it cannot displace a larger spare
  // when its destructor runs.
  other.buf_ = std::string();
}

PooledBuffer::~PooledBuffer() { GiveBack(); }

void PooledBuffer::GiveBack() {
  std::string& s = spare(slot_);
  // Only one buffer per slot is kept: when two are in use at once, the larger stays.
  if (buf_.capacity() <= memory::kKeepArchiveBuffer && buf_.capacity() > s.capacity()) s.swap(buf_);
  // Frees whichever storage was not kept, so a second call changes nothing.
  std::string().swap(buf_);
}

}  // namespace platform::zip
