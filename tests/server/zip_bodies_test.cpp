/*
 * Builds small archives on disk, opens a stored or deflated entry as a body stream and pulls it
 * piece by piece, changing the archive after the first piece. An archive overwritten in place has
 * to end the body with an error before its last bytes, while one replaced by a rename still has to
 * be sent whole.
 */
#include "server/zip_bodies.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/memory/memory_budget.h"
#include "support/temp_tree.h"
#include "support/zip_builder.h"

namespace server {
namespace {

namespace http = platform::http;
namespace zip = platform::zip;
using testing_support::BuildZip;
using testing_support::TempTree;

// The numbered lines make bytes from a wrong offset show up in a comparison; the resize cuts the
// last line so that the length is exactly `n`.
std::string text(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of the entry\n";
  s.resize(n);
  return s;
}

// What pulling a body gave: its bytes, whether the last piece came with the last byte
// and not before, and the error that ended it early.
struct Pulled {
  std::string bytes;
  bool last_at_end = false;
  std::string error;
};

// Pulls `body` to its end, reading file pieces with pread; `between` runs after the
// first piece.
Pulled pull(http::BodyStream& body, uint64_t size, const std::function<void()>& between) {
  Pulled p;
  for (int n = 0;; ++n) {
    auto piece = body.Next();
    if (!piece) {
      p.error = piece.error().Message();
      return p;
    }
    // A piece may carry both kinds of content, and its in-memory bytes come before its file slice,
    // so the order of these two appends matters.
    p.bytes.append(piece->bytes);
    if (piece->file_length > 0) {
      std::string chunk(piece->file_length, '\0');
      EXPECT_EQ(
          ::pread(piece->file, chunk.data(), chunk.size(), static_cast<off_t>(piece->file_offset)),
          static_cast<ssize_t>(chunk.size()));
      p.bytes += chunk;
    }
    if (piece->last) {
      // A piece flagged as last too early leaves fewer than `size` bytes here, so the flag stays
      // false.
      p.last_at_end = p.bytes.size() == size;
      return p;
    }
    if (n == 0 && between) between();
  }
}

class ZipBodiesTest : public ::testing::Test {
 protected:
  // Opens the entry "e" of the archive at `path` and makes the body that sends it.
  std::unique_ptr<http::BodyStream> body(const std::string& path) {
    auto opened = zip::Archive::Open(path);
    EXPECT_TRUE(opened);
    // Moved to the heap before the lookup, so passing the pointer on to the body leaves the
    // archive object where the entry was found.
    auto archive = std::make_unique<zip::Archive>(std::move(*opened));
    auto e = archive->Lookup("e");
    EXPECT_TRUE(e);
    if (e->Data().method == zip::kMethodStored) {
      return std::make_unique<StoredEntryBody>(std::move(archive), *e);
    }
    // Only the inflating body needs a grant from the stream budget, and it takes ownership of it.
    auto grant = platform::memory::StreamStateBudget().TakeGrant(1);
    EXPECT_TRUE(grant);
    return std::make_unique<InflatedEntryBody>(std::move(archive), *e, std::move(*grant));
  }

  TempTree tree_;
};

TEST_F(ZipBodiesTest, TheLastBytesGoOutOnlyWhileTheArchiveIsUnchanged) {
  // These 204800 bytes must take more than one piece, since `pull` runs its callback only after a
  // first piece that is not the last.
  const std::string content = text(200 << 10);
  for (const uint16_t method : {0, 8}) {
    for (const bool rewrite : {false, true}) {
      SCOPED_TRACE(std::string(method == 0 ? "stored" : "deflated") +
                   (rewrite ? ", rewritten" : ""));
      // Written anew each round, which undoes the byte that an earlier round overwrote.
      const std::string path = tree_.File(
          "a.zip", BuildZip({{.name = "e", .content = content, .method = method}}).bytes);
      auto b = body(path);
      const auto again = [&] {
        // A later time stamp than the first write's, however coarse the clock.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Opening for both input and output does not truncate, so one byte changes at offset 0 and
        // the file keeps its size and inode.
        std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out).put('x');
      };
      const Pulled p = pull(*b, content.size(), rewrite ? std::function<void()>(again) : nullptr);
      if (rewrite) {
        EXPECT_NE(p.error, "") << "the body ended short";
        // The missing bytes keep a client from taking the body for complete.
        EXPECT_LT(p.bytes.size(), content.size());
      } else {
        EXPECT_EQ(p.error, "");
        EXPECT_TRUE(p.bytes == content);
        EXPECT_TRUE(p.last_at_end);
      }
    }
  }
}

TEST_F(ZipBodiesTest, ARenamedOverArchiveIsSentAsItWas) {
  const std::string content = text(200 << 10);
  for (const uint16_t method : {0, 8}) {
    SCOPED_TRACE(method == 0 ? "stored" : "deflated");
    const std::string path =
        tree_.File("a.zip", BuildZip({{.name = "e", .content = content, .method = method}}).bytes);
    // Both archives lie in the same tree, so the rename stays within one file system and replaces
    // the name in one step. The open descriptor still refers to the old file.
    const std::string other =
        tree_.File("b.zip", BuildZip({{.name = "e", .content = "other"}}).bytes);
    auto b = body(path);
    const Pulled p =
        pull(*b, content.size(), [&] { ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0); });
    EXPECT_EQ(p.error, "");
    EXPECT_TRUE(p.bytes == content);
    EXPECT_TRUE(p.last_at_end);
  }
}

}  // namespace
}  // namespace server
