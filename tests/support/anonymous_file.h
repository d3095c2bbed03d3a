// A file with no name for tests that hand a descriptor to the code under test.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string_view>

#include "platform/fs/unique_fd.h"

namespace testing_support {

// Returns a regular file that holds `content`, its offset at the end, gone once closed.
inline platform::fs::UniqueFd AnonymousFile(std::string_view content) {
  platform::fs::UniqueFd fd(::memfd_create("test-content", MFD_CLOEXEC));
  if (!fd.Valid()) {
    ADD_FAILURE() << "memfd_create failed";
    return fd;
  }
  EXPECT_EQ(::write(fd.Get(), content.data(), content.size()),
            static_cast<ssize_t>(content.size()));
  return fd;
}

}  // namespace testing_support
