#include "platform/zip/entry_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/zip/archive.h"
#include "platform/zip/entry_stream.h"
#include "platform/zip/inflate.h"
#include "support/temp_tree.h"
#include "support/thread_io.h"
#include "support/zip_builder.h"

namespace platform::zip {
namespace {

using testing_support::BuildZip;
using testing_support::BuiltZip;
using testing_support::Patch;
using testing_support::RawDeflate;
using testing_support::TempTree;
using testing_support::ZipItem;

using namespace std::chrono_literals;

constexpr uint64_t kHuge = uint64_t{1} << 50;
constexpr size_t kMiB = 1 << 20;

// Runs `read` on a thread of its own and asks it to stop after 10 s, so that a read that
// would never end fails the test instead of hanging it; returns "ok" or the error text.
std::string readWithin10s(const std::function<Status(std::stop_token)>& read) {
  std::stop_source stop;
  std::future<Status> done = std::async(std::launch::async, read, stop.get_token());
  if (done.wait_for(10s) != std::future_status::ready) stop.request_stop();
  const Status st = done.get();
  return st ? "ok" : st.error().Message();
}

std::string page(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i)
    s += "<li>item " + std::to_string(i * 7919 % 1000) + "</li>\n";
  s.resize(n);
  return s;
}

class ZipEntryReaderTest : public ::testing::Test {
 protected:
  // Returns "ok" when the entry named "e" reads back as `want`, else the error text. The
  // entry is read whole, in pieces and into a buffer of its declared size (where one can
  // be had), which must all come to the same.
  std::string read(const std::string& bytes, const std::string& want) {
    const std::string path = tree_.File("t.zip", bytes);
    const std::string whole = readAll(path, want);
    EXPECT_EQ(readOtherwise(path, want, false), whole) << "read in pieces";
    EXPECT_EQ(readOtherwise(path, want, true), whole) << "read into a buffer";
    EXPECT_EQ(readAsStream(path, want), whole) << "pulled as a stream";
    return whole;
  }

  // Pulls the entry "e" of `path` through a ContentStream in small pieces, as a body sent
  // while its client reads does.
  static std::string readAsStream(const std::string& path, const std::string& want) {
    auto a = Archive::Open(path);
    if (!a) return "open: " + a.error().Message();
    auto e = a->Lookup("e");
    if (!e) return "lookup: " + e.error().Message();
    ContentStream stream(e->File(), e->Data());
    std::string got;
    char room[1000];
    for (;;) {
      auto n = stream.Next(room);
      if (!n) {
        // A failure sticks.
        auto again = stream.Next(room);
        EXPECT_FALSE(again);
        return n.error().Message();
      }
      if (*n == 0) break;
      got.append(room, *n);
    }
    EXPECT_EQ(stream.Produced(), got.size());
    return got == want ? "ok" : "wrong content";
  }

  // Reads the entry "e" of `path` in pieces or into a buffer of its declared size.
  static std::string readOtherwise(const std::string& path, const std::string& want, bool into) {
    auto a = Archive::Open(path);
    if (!a) return "open: " + a.error().Message();
    auto e = a->Lookup("e");
    if (!e) return "lookup: " + e.error().Message();
    std::string got;
    Status st;
    if (into) {
      // A declared size far beyond the data cannot have its buffer.
      if (e->DeclaredSize() > (64 << 20)) return readAll(path, want);
      got.resize(e->DeclaredSize());
      st = e->ReadInto(got);
    } else {
      st = e->Stream([&](std::string_view piece) -> Status {
        got.append(piece);
        return {};
      });
    }
    if (!st) return st.error().Message();
    return got == want ? "ok" : "wrong content";
  }

  static std::string readAll(const std::string& path, const std::string& want) {
    auto a = Archive::Open(path);
    if (!a) return "open: " + a.error().Message();
    auto e = a->Lookup("e");
    if (!e) return "lookup: " + e.error().Message();
    auto content = e->ReadAll();
    if (!content) {
      // A failure sticks.
      auto again = e->ReadAll();
      EXPECT_FALSE(again);
      if (!again) {
        EXPECT_EQ(again.error().Message(), content.error().Message());
      }
      return content.error().Message();
    }
    return *content == want ? "ok" : "wrong content";
  }

  TempTree tree_;
};

TEST_F(ZipEntryReaderTest, ContentAndItsChecks) {
  const std::string text = page(20000);
  const std::string deflated = RawDeflate(text);
  const struct {
    const char* what;
    ZipItem item;
    std::string want;
  } cases[] = {
      {"deflated", {.content = text}, "ok"},
      {"stored", {.content = text, .method = 0}, "ok"},
      {"empty deflated", {.content = ""}, "ok"},
      {"empty stored", {.content = "", .method = 0}, "ok"},
      {"stored, wrong CRC", {.content = text, .method = 0, .crc = 1}, "zip: checksum error"},
      {"deflated, wrong CRC", {.content = text, .crc = 1}, "zip: checksum error"},
      {"no CRC recorded", {.content = text, .crc = 0}, "ok"},
      {"stored, size too small",
       {.content = text, .method = 0, .size = text.size() - 1},
       "zip: not a valid zip file"},
      {"stored, size too large",
       {.content = text, .method = 0, .size = text.size() + 1},
       "unexpected EOF"},
      {"deflated, size too small",
       {.content = text, .size = text.size() - 1},
       "zip: not a valid zip file"},
      {"deflated, size too large", {.content = text, .size = text.size() + 1}, "unexpected EOF"},
      {"deflated, huge size declared",
       {.content = text, .zip64 = true, .size = kHuge},
       "unexpected EOF"},
      {"stored, huge size declared",
       {.content = text, .method = 0, .zip64 = true, .size = kHuge},
       "unexpected EOF"},
      {"deflate stream cut short",
       {.content = text, .data = deflated.substr(0, deflated.size() / 2)},
       "unexpected EOF"},
      {"descriptor with signature", {.content = text, .descriptor = true}, "ok"},
      {"descriptor without signature",
       {.content = text, .descriptor = true, .descriptor_signature = false},
       "ok"},
      {"stored with descriptor", {.content = text, .method = 0, .descriptor = true}, "ok"},
      {"descriptor CRC differs",
       {.content = text, .descriptor = true, .descriptor_crc = 7},
       "zip: checksum error"},
      {"descriptor agrees, content does not",
       {.content = text, .descriptor = true, .crc = 7},
       "zip: checksum error"},
      {"descriptor, no CRC recorded",
       {.content = text, .descriptor = true, .crc = 0},
       "zip: checksum error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ZipItem item = c.item;
    item.name = "e";
    EXPECT_EQ(read(BuildZip({item}).bytes, text.substr(0, item.content.size())), c.want);
  }
}

TEST_F(ZipEntryReaderTest, DamagedDeflateStream) {
  const std::string text = page(5000);
  std::string data = RawDeflate(text);
  // A block type of 3 does not exist; the damage shows in the first byte.
  std::string bad = data;
  bad[0] = static_cast<char>(0x07);
  EXPECT_EQ(read(BuildZip({{.name = "e", .content = text, .data = bad}}).bytes, text),
            "flate: corrupt input before offset 1");
  // Damage further in is reported further in: a stored block of 1,000 bytes, then a block
  // of the type that does not exist.
  bad = std::string("\x00\xe8\x03\x17\xfc", 5) + text.substr(0, 1000) + "\x07";
  EXPECT_EQ(read(BuildZip({{.name = "e", .content = text.substr(0, 1000), .data = bad}}).bytes,
                 text.substr(0, 1000)),
            "flate: corrupt input before offset 1006");
}

TEST_F(ZipEntryReaderTest, DescriptorCutShort) {
  const std::string text = page(3000);
  BuiltZip z = BuildZip({{.name = "e", .content = text, .descriptor = true}});
  // Make the recorded data run on until four bytes before the end of the file: the stream
  // still inflates whole, but the descriptor after it is cut short.
  const size_t data = z.local[0] + 30 + 1;
  Patch(z.bytes, z.central[0] + 20, z.bytes.size() - 4 - data, 4);
  EXPECT_EQ(read(z.bytes, text), "unexpected EOF");
}

// Output that outgrows a declared size far above what the data could yield is still
// caught; the careful path grows its buffer as content arrives.
TEST_F(ZipEntryReaderTest, SizesBeyondTheFastPath) {
  const std::string zeros(4 << 20, '\0');
  const std::string deflated = RawDeflate(zeros);
  ASSERT_LT(deflated.size() * 1032, uint64_t{1} << 40);
  EXPECT_EQ(
      read(BuildZip({{.name = "e", .content = zeros, .zip64 = true, .size = uint64_t{1} << 40}})
               .bytes,
           zeros),
      "unexpected EOF");
  std::string bad = deflated;
  bad[bad.size() / 2] ^= 0x55;
  const std::string got = read(
      BuildZip(
          {{.name = "e", .content = zeros, .zip64 = true, .size = uint64_t{1} << 40, .data = bad}})
          .bytes,
      zeros);
  EXPECT_TRUE(got.starts_with("flate: corrupt input before offset ") || got == "unexpected EOF")
      << got;
}

// A read stops within a piece once it is asked to, whatever the entry's size and method,
// and says why; the read in progress is not cut short otherwise.
TEST_F(ZipEntryReaderTest, StopsWhenAskedTo) {
  const std::string zeros(8 << 20, '\0');
  const struct {
    const char* what;
    ZipItem item;
  } cases[] = {
      {"deflated, a size far beyond the data",
       {.name = "e", .content = zeros, .zip64 = true, .size = uint64_t{1} << 40}},
      {"stored", {.name = "e", .content = zeros, .method = 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = Archive::Open(tree_.File("t.zip", BuildZip({c.item}).bytes));
    ASSERT_TRUE(a);
    auto e = a->Lookup("e");
    ASSERT_TRUE(e);
    std::stop_source stop;
    size_t pieces = 0;
    const Status st = e->Stream(
        [&](std::string_view) -> Status {
          if (++pieces == 2) stop.request_stop();
          return {};
        },
        stop.get_token());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "operation canceled");
    EXPECT_TRUE(Is(st.error(), std::errc::operation_canceled));
    EXPECT_EQ(pieces, 2U);
  }

  std::string small(100, 'x');
  auto b = Archive::Open(tree_.File("s.zip", BuildZip({{.name = "e", .content = small}}).bytes));
  ASSERT_TRUE(b);
  auto f = b->Lookup("e");
  ASSERT_TRUE(f);
  std::stop_source stopped;
  stopped.request_stop();
  const Status into = f->ReadInto(small, stopped.get_token());
  ASSERT_FALSE(into);
  EXPECT_EQ(into.error().Message(), "operation canceled");
}

// A sink that fails ends the read with its error at once, on every way the content is
// produced.
TEST_F(ZipEntryReaderTest, ASinkThatFailsFailsTheRead) {
  const std::string text = page(kMiB);
  const struct {
    const char* what;
    ZipItem item;
    size_t failing_call;  // the sink's call that fails
  } cases[] = {
      {"stored, in pieces", {.name = "e", .content = text, .method = 0}, 2},
      {"deflated, inflated whole", {.name = "e", .content = text}, 1},
      {"deflated, inflated in pieces",
       {.name = "e", .content = text, .zip64 = true, .size = uint64_t{1} << 40},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = Archive::Open(tree_.File("t.zip", BuildZip({c.item}).bytes));
    ASSERT_TRUE(a);
    auto e = a->Lookup("e");
    ASSERT_TRUE(e);
    size_t calls = 0;
    const Status st = e->Stream([&](std::string_view) -> Status {
      if (++calls == c.failing_call) return Fail(Error("sink: no room"));
      return {};
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "sink: no room");
    EXPECT_EQ(calls, c.failing_call) << "the read went on after the sink failed";
  }
}

// An archive that shrank after it was opened ends the entry with "unexpected EOF" where
// its data runs out, whether the bytes are copied or inflated.
TEST_F(ZipEntryReaderTest, AnArchiveThatShrankEndsTheEntryWithItsError) {
  const std::string text = page(600000);
  for (const uint16_t method : {kMethodStored, kMethodDeflated}) {
    SCOPED_TRACE(method);
    const std::string path =
        tree_.File("t.zip", BuildZip({{.name = "e", .content = text, .method = method}}).bytes);
    auto a = Archive::Open(path);
    ASSERT_TRUE(a);
    auto streamed = a->Lookup("e");
    auto filled = a->Lookup("e");
    ASSERT_TRUE(streamed && filled);
    streamed->ReleaseWindow();
    filled->ReleaseWindow();
    const EntryData& data = streamed->Data();
    ASSERT_EQ(
        ::truncate(path.c_str(), static_cast<off_t>(data.data_offset + data.compressed_size / 2)),
        0);
    EXPECT_EQ(readWithin10s([&](std::stop_token stop) {
                return streamed->Stream([](std::string_view) -> Status { return {}; },
                                        std::move(stop));
              }),
              "unexpected EOF")
        << "streamed";
    std::string buffer(text.size(), '\0');
    EXPECT_EQ(readWithin10s(
                  [&](std::stop_token stop) { return filled->ReadInto(buffer, std::move(stop)); }),
              "unexpected EOF")
        << "read into a buffer";
  }
}

// Deflate data far longer than any encoder makes of the content (a stream followed by
// megabytes of something else, which its declared size takes in) is read a piece at a
// time up to the stream's end, never all at once.
TEST_F(ZipEntryReaderTest, OverlongDeflateDataIsReadOnlyToTheStreamsEnd) {
  const std::string text = page(kMiB);
  const std::string data = RawDeflate(text) + std::string(3 * kMiB, '\0');
  ASSERT_GT(data.size(), MostHonestDeflated(text.size()));
  auto a = Archive::Open(
      tree_.File("t.zip", BuildZip({{.name = "e", .content = text, .data = data}}).bytes));
  ASSERT_TRUE(a);
  auto e = a->Lookup("e");
  ASSERT_TRUE(e);
  const uint64_t before = testing_support::ThreadIo("rchar:");
  auto content = e->ReadAll();
  const uint64_t read = testing_support::ThreadIo("rchar:") - before;
  ASSERT_TRUE(content) << content.error().Message();
  EXPECT_EQ(*content, text);
  EXPECT_LT(read, kMiB) << "of " << data.size() << " bytes of data";
}

}  // namespace
}  // namespace platform::zip
