#include "platform/zip/checksum.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <string_view>

namespace platform::zip {
namespace {

// The checksum takes wide blocks at a time: lengths around the block sizes, starts off
// alignment and a checksum continued piece by piece must all give zlib's value.
TEST(ZipCrc32Test, MatchesZlibAtEveryBoundary) {
  std::string bytes(70000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 9));
  auto zlibCrc = [](std::string_view b) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(b.size())));
  };
  for (size_t len : {0, 1, 15, 16, 17, 63, 64, 65, 127, 128, 255, 256, 257, 1023, 4097, 65536}) {
    for (size_t start : {0, 1, 7, 33}) {
      const std::string_view b = std::string_view(bytes).substr(start, len);
      EXPECT_EQ(Crc32(0, b), zlibCrc(b)) << "length " << len << " from " << start;
    }
  }
  const std::string_view all(bytes);
  for (size_t piece : {1, 3, 64, 1000, 4096}) {
    uint32_t crc = 0;
    for (size_t at = 0; at < all.size(); at += piece) crc = Crc32(crc, all.substr(at, piece));
    EXPECT_EQ(crc, zlibCrc(all)) << "pieces of " << piece;
  }
}

}  // namespace
}  // namespace platform::zip
