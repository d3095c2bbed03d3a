#include "platform/http/multipart.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include "support/anonymous_file.h"
#include "support/body_drain.h"
#include "support/pattern.h"
#include "support/thread_io.h"

namespace platform::http {
namespace {

using testing_support::AnonymousFile;
using testing_support::DrainBody;
using testing_support::Pattern;

const std::string kBoundary(kBoundarySize, 'B');

TEST(MultipartTest, WritesEachRangeAsAPart) {
  const std::string content = Pattern(1000);
  MultipartRanges parts(AnonymousFile(content), "bytes=0-99,-100", 1000, "text/plain", kBoundary);
  const std::string want =
      "--" + kBoundary + "\r\nContent-Range: bytes 0-99/1000\r\nContent-Type: text/plain\r\n\r\n" +
      content.substr(0, 100) + "\r\n--" + kBoundary +
      "\r\nContent-Range: bytes 900-999/1000\r\nContent-Type: text/plain\r\n\r\n" +
      content.substr(900) + "\r\n--" + kBoundary + "--\r\n";
  std::string body;
  ASSERT_TRUE(DrainBody(parts, body));
  EXPECT_EQ(body, want);
  EXPECT_EQ(MultipartLength("bytes=0-99,-100", 1000, "text/plain", kBoundary), want.size());
}

// The length worked out in advance is the length produced, for parts copied into the
// batch, parts that straddle its end, and parts long enough to go out as file slices.
TEST(MultipartTest, LengthInAdvanceMatchesTheBody) {
  const std::string content = Pattern(300000);
  std::string thousands = "bytes=";
  for (int i = 0; i < 5000; ++i)
    thousands += std::to_string(i * 7 % 300000) + "-" + std::to_string(i * 7 % 300000) + ",";
  std::string same_byte = "bytes=-1";
  for (int i = 0; i < 3000; ++i) same_byte += ",-1";
  std::string adjoining = "bytes=0-999";
  for (int i = 1; i < 100; ++i)
    adjoining += "," + std::to_string(i * 1000) + "-" + std::to_string(i * 1000 + 999);
  const struct {
    std::string ranges;
    std::string type;
    std::string want_type;
    int max_pieces;
  } cases[] = {
      {"bytes=0-0,-1", "application/octet-stream", "application/octet-stream", 2},
      {"bytes=0-14999,20000-34999,40000-54999", "a/b", "a/b", 3},
      {"bytes=0-99999,100-199,-150000", "a/b", "a/b", 4},
      {"bytes=5-5,299990-,9-,0-16383", "", "", 5},
      // A type cannot end its header line early.
      {"bytes=0-1,3-4", " text/x\r\nX-Injected: 1\r\n", "text/x  X-Injected: 1", 2},
      // Thousands of tiny parts go out in a few batches.
      {thousands, "text/plain", "text/plain", 25},
      // Small parts near each other are read together: out of order, overlapping, just
      // within and just beyond the gap and the stretch that one read takes.
      {"bytes=100-199,50-149,0-9,4300-4309,150-160,8406-8406,12503-12503", "a/b", "a/b", 1},
      {"bytes=0-9999,10000-16383,16384-16390,2-3", "a/b", "a/b", 1},
      {"bytes=1000-1000,0-0,299999-,16384-16385,1001-1001", "a/b", "a/b", 1},
      {same_byte, "a/b", "a/b", 25},
      // Parts that straddle the batches and the stretches read.
      {adjoining, "a/b", "a/b", 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ranges.substr(0, 60));
    MultipartRanges parts(AnonymousFile(content), c.ranges, 300000, c.type, kBoundary);
    std::string body;
    const auto pieces = DrainBody(parts, body);
    ASSERT_TRUE(pieces);
    EXPECT_EQ(body.size(), MultipartLength(c.ranges, 300000, c.type, kBoundary));
    EXPECT_LE(*pieces, c.max_pieces);
    EXPECT_NE(body.find("\r\nContent-Type: " + c.want_type + "\r\n\r\n"), std::string::npos);
    EXPECT_TRUE(body.ends_with("\r\n--" + kBoundary + "--\r\n"));
    // Every part's bytes are the file's at the place its Content-Range names.
    size_t at = 0;
    int parts_seen = 0;
    while ((at = body.find("Content-Range: bytes ", at)) != std::string::npos) {
      long long first = 0, last = 0;
      ASSERT_EQ(
          std::sscanf(body.c_str() + at, "Content-Range: bytes %lld-%lld/300000", &first, &last),
          2);
      const size_t data = body.find("\r\n\r\n", at) + 4;
      const auto n = static_cast<size_t>(last - first + 1);
      ASSERT_EQ(body.compare(data, n, content, static_cast<size_t>(first), n), 0) << first;
      at = data + n;
      ++parts_seen;
    }
    EXPECT_GE(parts_seen, 2);
  }
}

// Two small parts take one read between them when at most 4 KiB of the file lie between
// them, on either side of the part that starts the read; one byte more and each takes its
// own.
TEST(MultipartTest, SmallPartsNoFurtherApartThanTheGapShareARead) {
  const std::string content = Pattern(20000);
  const struct {
    const char* ranges;
    uint64_t reads;
  } cases[] = {
      {"bytes=0-9,4106-4115", 1},
      {"bytes=0-9,4107-4116", 2},
      {"bytes=5000-5009,0-903", 1},
      {"bytes=5000-5009,0-902", 2},
  };
  // What looking at the count costs in reads of its own.
  const uint64_t looking = [] {
    const uint64_t first = testing_support::ThreadIo("syscr:");
    return testing_support::ThreadIo("syscr:") - first;
  }();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ranges);
    MultipartRanges parts(AnonymousFile(content), c.ranges, 20000, "a/b", kBoundary);
    std::string body;
    const uint64_t before = testing_support::ThreadIo("syscr:");
    const auto drained = DrainBody(parts, body);
    const uint64_t reads = testing_support::ThreadIo("syscr:") - before - looking;
    ASSERT_TRUE(drained);
    EXPECT_EQ(body.size(), MultipartLength(c.ranges, 20000, "a/b", kBoundary));
    EXPECT_EQ(reads, c.reads);
  }
}

TEST(MultipartTest, AFileThatShrankEndsTheBodyWithAnError) {
  fs::UniqueFd file = AnonymousFile(Pattern(1000));
  ASSERT_EQ(::ftruncate(file.Get(), 500), 0);
  MultipartRanges parts(std::move(file), "bytes=0-9,900-999", 1000, "a/b", kBoundary);
  std::string body;
  EXPECT_FALSE(DrainBody(parts, body));
}

TEST(MultipartTest, BoundariesAreFreshLowerCaseHex) {
  std::array<char, kBoundarySize> a{}, b{};
  ASSERT_TRUE(NewBoundary(a).has_value());
  ASSERT_TRUE(NewBoundary(b).has_value());
  EXPECT_NE(a, b);
  for (char c : a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
}

}  // namespace
}  // namespace platform::http
