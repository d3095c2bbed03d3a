/*
 * Checks reads at an offset and complete writes on real descriptors: an anonymous file for the
 * data cases, pipes and /dev/null for the failures. Reaching the end of the file counts as a short
 * read, not an error, while a descriptor that cannot do the operation reports its error code.
 */
#include "platform/fs/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "platform/fs/unique_fd.h"
#include "support/anonymous_file.h"

namespace platform::fs {
namespace {

TEST(FsIoTest, ReadAtStopsAtTheEndAndAtFailures) {
  const UniqueFd file = testing_support::AnonymousFile("0123456789");
  const struct {
    const char* name;
    size_t size;
    uint64_t offset;
    std::string_view want;
  } cases[] = {
      {"inside", 4, 3, "3456"},
      {"up to the end", 4, 6, "6789"},
      {"past the end: short", 8, 6, "6789"},
      {"at the end", 4, 10, ""},
      {"beyond the largest offset", 4, std::numeric_limits<uint64_t>::max() - 1, ""},
  };
  // The last offset, 2^64 - 2, does not fit a signed 64-bit file offset, and adding the size would
  // wrap around; it must still read as empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buf(c.size, '\0');
    const ReadAtResult r = ReadAt(file.Get(), buf, c.offset);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(std::string_view(buf).substr(0, r.bytes), c.want);
    // True only for a full buffer: 8 bytes wanted at offset 6 of 10 yield 4, so false.
    EXPECT_EQ(ReadFullAt(file.Get(), buf, c.offset), c.want.size() == c.size);
  }

  // A descriptor that cannot be read at an offset says why.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const UniqueFd in(pipe_fds[0]);
  const UniqueFd out(pipe_fds[1]);
  std::array<char, 4> buf{};
  const ReadAtResult r = ReadAt(in.Get(), buf, 0);
  EXPECT_EQ(r.error, std::errc::invalid_seek);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_FALSE(ReadFullAt(in.Get(), buf, 0));
}

TEST(FsIoTest, WriteAllWritesEverythingOrSaysWhy) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const UniqueFd in(pipe_fds[0]);
  const UniqueFd out(pipe_fds[1]);
  // False means no error here. Ten bytes fit in the pipe, so the write needs no reader yet.
  EXPECT_FALSE(WriteAll(out.Get(), "some bytes"));
  std::array<char, 32> got{};
  EXPECT_EQ(::read(in.Get(), got.data(), got.size()), 10);
  EXPECT_EQ(std::string_view(got.data(), 10), "some bytes");

  const UniqueFd read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(WriteAll(read_only.Get(), "x"), std::errc::bad_file_descriptor);
}

}  // namespace
}  // namespace platform::fs
