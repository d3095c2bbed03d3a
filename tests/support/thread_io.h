// What the calling thread has read so far, from the kernel's count of its I/O.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace testing_support {

// Returns the field `name` ("rchar:" for the bytes read from files and pipes, "syscr:"
// for the read calls) of /proc/thread-self/io for the calling thread.
inline uint64_t ThreadIo(std::string_view name) {
  std::ifstream io("/proc/thread-self/io");
  std::string field;
  uint64_t value = 0;
  while (io >> field >> value) {
    if (field == name) return value;
  }
  ADD_FAILURE() << "no " << name << " in /proc/thread-self/io";
  return 0;
}

}  // namespace testing_support
