/*
 * Serves requests from an archive in a temporary tree and checks what a recording writer received.
 * Each request passes through StripPrefix, which removes the leading slash, to a ZipHandler that
 * opens the archive by its path, so a test can replace the file between two requests. The cases
 * cover path lookup, content types, error replies, offloaded work, HEAD and the logging of failed
 * sends.
 */
#include "server/zip_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/strip_prefix.h"
#include "support/recording_writer.h"
#include "support/temp_tree.h"
#include "support/test_request.h"
#include "support/zip_builder.h"

namespace server {
namespace {

using testing_support::BuildZip;
using testing_support::RecordingWriter;
using testing_support::TempTree;
using testing_support::TestRequest;
using testing_support::ZipItem;

// The literal holds NUL bytes, so its length has to come from `sizeof kPng - 1`, which is 16;
// converting it as a C string would stop after the first 8 bytes.
constexpr char kPng[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR";

// The location "/" at the archive "site.zip" of a temporary tree.
class ZipHandlerTest : public ::testing::Test {
 protected:
  ZipHandlerTest()
      : archive_(tree_.Path("site.zip")),
        handler_(StripPrefix("/", std::make_shared<ZipHandler>(archive_))) {
    // Some entries are odd on purpose: "implied" and "noindex" are directories only through the
    // files below them, "deep/index.html/" is a directory where an index page is expected, "dup/"
    // occurs twice, and "bad.html" records a checksum that its content does not have.
    write({
        {.name = "index.html", .content = "<p>home</p>"},
        {.name = "sub/", .method = 0},
        {.name = "sub/index.html", .content = "<p>sub</p>"},
        {.name = "implied/index.html", .content = "<p>implied</p>"},
        {.name = "noindex/page.html", .content = "page"},
        {.name = "deep/index.html/", .method = 0},
        {.name = "dup/", .method = 0},
        {.name = "dup/", .method = 0},
        {.name = "bad.html", .content = "<p>bad</p>", .crc = 1},
        {.name = "readme", .content = "just text"},
        {.name = "logo", .content = std::string(kPng, sizeof kPng - 1), .method = 0},
        {.name = "release-2.0/README", .content = "<html><body>x"},
        {.name = "empty", .content = ""},
        {.name = "docs\\a.html", .content = "a"},
        {.name = "../x.html", .content = "x"},
        {.name = "odd.html", .content = "odd", .method = 14},
    });
  }

  // Replaces the whole archive, so entries from the constructor are gone unless they are listed
  // again.
  void write(const std::vector<ZipItem>& items) { tree_.File("site.zip", BuildZip(items).bytes); }

  void serve(RecordingWriter& w, const char* method, const char* target) const {
    handler_->ServeHTTP(w, TestRequest(method, target));
  }

  // The order of these members matters: they are initialised as declared, `archive_` from `tree_`
  // and `handler_` from `archive_`. The tree is also destroyed last.
  TempTree tree_;
  std::string archive_;
  platform::http::HandlerPtr handler_;
};

TEST_F(ZipHandlerTest, PathsAndTheirAnswers) {
  constexpr const char* kHtml = "text/html; charset=utf-8";
  constexpr const char* kText = "text/plain; charset=utf-8";
  // A directory answers with its index.html, with or without the trailing slash. Entry names are
  // looked up in a tidied form, so "docs\a.html" answers to "/docs/a.html" and "../x.html" to
  // "/x.html". Request paths are not tidied: "/sub//" loses its first slash and one trailing
  // slash, and the "sub/" that is left is refused. "/release-2.0/README" gets its type from its
  // content, as the dot belongs to the directory.
  const struct {
    const char* target;
    int status;
    std::string type, body;
  } cases[] = {
      {"/", 200, kHtml, "<p>home</p>"},
      {"/index.html", 200, kHtml, "<p>home</p>"},
      {"/sub", 200, kHtml, "<p>sub</p>"},
      {"/sub/", 200, kHtml, "<p>sub</p>"},
      {"/sub/index.html", 200, kHtml, "<p>sub</p>"},
      {"/implied", 200, kHtml, "<p>implied</p>"},
      {"/implied/", 200, kHtml, "<p>implied</p>"},
      {"/noindex/", 404, kText, "404 page not found\n"},
      {"/missing.html", 404, kText, "404 page not found\n"},
      {"/deep/", 500, kText, "read deep/index.html: is a directory\n"},
      {"/dup", 500, kText, "dup: duplicate entries in zip file\n"},
      {"/bad.html", 500, kText, "zip: checksum error\n"},
      {"/odd.html", 500, kText, "zip: unsupported compression algorithm\n"},
      {"/readme", 200, kText, "just text"},
      {"/logo", 200, "image/png", std::string(kPng, sizeof kPng - 1)},
      {"/release-2.0/README", 200, kHtml, "<html><body>x"},
      {"/empty", 200, kText, ""},
      {"/docs/a.html", 200, kHtml, "a"},
      {"/x.html", 200, kHtml, "x"},
      {"/x.html?q=1", 200, kHtml, "x"},
      {"/a/%2e%2e/x.html", 500, kText, "open a/../x.html: invalid argument\n"},
      {"/%ff", 500, kText, "open \xff: invalid argument\n"},
      {"/sub//", 500, kText, "open sub/: invalid argument\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // POST has to give the same answers as GET.
    for (const char* method : {"GET", "POST"}) {
      RecordingWriter w;
      serve(w, method, c.target);
      EXPECT_EQ(w.status(), c.status);
      EXPECT_EQ(w.Sent("Content-Type"), c.type);
      EXPECT_EQ(w.body, c.body);
      EXPECT_FALSE(w.SentHas("Content-Length"));
      if (c.status == 200) {
        // The content goes out in one write of the buffer it was read into.
        EXPECT_EQ(w.writes, 1);
        // WriteOwned of the writer calls its Write, so one buffer handed over raises both counters
        // to 1.
        EXPECT_EQ(w.owned_writes, 1);
      }
    }
  }
}

TEST_F(ZipHandlerTest, PresetContentTypeIsReplaced) {
  RecordingWriter w;
  w.Headers().Set("Content-Type", "application/x-preset");
  w.Headers().Set("X-Extra", "kept");
  serve(w, "GET", "/readme");
  EXPECT_EQ(w.Sent("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Sent("X-Extra"), "kept");

  RecordingWriter missing;
  // Headers set by an outer handler have to survive an error reply as well.
  missing.Headers().Set("X-Extra", "kept");
  serve(missing, "GET", "/missing.html");
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.Sent("X-Extra"), "kept");
}

TEST_F(ZipHandlerTest, ArchiveIsOpenedForEachRequest) {
  RecordingWriter before;
  serve(before, "GET", "/");
  EXPECT_EQ(before.body, "<p>home</p>");

  // The same handler has to show the new content, which it could not do if it kept the first
  // archive open or cached.
  write({{.name = "index.html", .content = "<p>new home</p>"}});
  RecordingWriter after;
  serve(after, "GET", "/");
  EXPECT_EQ(after.body, "<p>new home</p>");

  tree_.File("site.zip", "not an archive");
  RecordingWriter broken;
  serve(broken, "GET", "/");
  EXPECT_EQ(broken.status(), 500);
  EXPECT_EQ(broken.body, "zip: not a valid zip file\n");

  // The file has to go before a directory can take its name below.
  ASSERT_EQ(::unlink(archive_.c_str()), 0);
  RecordingWriter gone;
  serve(gone, "GET", "/");
  EXPECT_EQ(gone.status(), 500);
  EXPECT_EQ(gone.body, "open " + archive_ + ": no such file or directory\n");

  tree_.Dir("site.zip");
  RecordingWriter dir;
  serve(dir, "GET", "/");
  EXPECT_EQ(dir.status(), 500);
  // The message begins with "read", not "open": a directory can be opened, and the failure comes
  // with the first read.
  EXPECT_EQ(dir.body, "read " + archive_ + ": is a directory\n");
}

TEST_F(ZipHandlerTest, AnOffloadedJobWhoseClientHasGoneAnswersBusyWithoutReading) {
  // At 2 MiB, this content is large enough for its entries to be handled as offloaded jobs.
  const std::string big(2 << 20, 'b');
  const std::string small = "<p>small</p>";
  // The small entry's data goes on well past its deflate stream, which makes it work for
  // the pool too.
  write({{.name = "stored.bin", .content = big, .method = 0},
         {.name = "deflated.bin", .content = big},
         {.name = "costly.html",
          .content = small,
          .data = testing_support::RawDeflate(small) + std::string(3 << 20, '\0')}});
  for (const char* target : {"/stored.bin", "/deflated.bin", "/costly.html"}) {
    SCOPED_TRACE(target);
    RecordingWriter w;
    // Requested before the handler runs, so the job finds its client gone from the start.
    w.stop.request_stop();
    serve(w, "GET", target);
    EXPECT_EQ(w.status(), 503);
    EXPECT_EQ(w.body, "server busy: try again later\n");
    // A second request without the stop gets 200, which shows that the 503 came from the stop and
    // not from the entry.
    RecordingWriter served;
    serve(served, "GET", target);
    EXPECT_EQ(served.status(), 200);
  }
}

// HEAD reads and checks the entry as GET does, then declares its length and gives no body,
// whichever way a GET would have sent it.
TEST_F(ZipHandlerTest, HeadDeclaresTheLengthWithoutABody) {
  const std::string big(2 << 20, 'b');
  const std::string text = "plain words, " + std::string(3000, 'w');
  write({{.name = "small.html", .content = "<p>small</p>"},
         {.name = "text", .content = text, .method = 0},
         {.name = "stored.bin", .content = big, .method = 0},
         {.name = "deflated.bin", .content = big},
         {.name = "big-bad.bin", .content = big, .crc = 1}});
  const struct {
    const char* target;
    int status;
    std::string type;
    // The length that DeclareLength was given: "<p>small</p>" has 12 bytes and "/text" 13 + 3000 =
    // 3013. For "/big-bad.bin" it stays 0, as the checksum error is found before a length is
    // declared.
    uint64_t length;
  } cases[] = {
      {"/small.html", 200, "text/html; charset=utf-8", 12},
      {"/text", 200, "text/plain; charset=utf-8", text.size()},
      {"/stored.bin", 200, "text/plain; charset=utf-8", big.size()},
      {"/deflated.bin", 200, "text/plain; charset=utf-8", big.size()},
      {"/big-bad.bin", 500, "text/plain; charset=utf-8", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RecordingWriter w;
    serve(w, "HEAD", c.target);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.Sent("Content-Type"), c.type);
    EXPECT_EQ(w.declared_length, c.length);
    if (c.status == 200) {
      // The writer records a body for any method, so an empty one here means that the handler
      // itself gave none.
      EXPECT_EQ(w.body, "");
      EXPECT_EQ(w.writes, 0);
      EXPECT_EQ(w.send_streams, 0);
    }
  }
}

TEST_F(ZipHandlerTest, FailedWriteIsLogged) {
  RecordingWriter w;
  w.fail_writes = true;
  testing::internal::CaptureStderr();
  serve(w, "GET", "/");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Error writing response, write: broken pipe\n"), std::string::npos) << log;
  // The writer records the status before its body write fails, so the failure can no longer change
  // it and only the log tells of it.
  EXPECT_EQ(w.status(), 200);

  // A writer that sends after the handler has returned reports the failure then.
  RecordingWriter later;
  // Served before the capture starts, so the captured text comes from FailSend alone, which calls
  // the report that the handler left with OnSendFailure.
  serve(later, "GET", "/");
  testing::internal::CaptureStderr();
  later.FailSend(platform::Error("write: connection reset by peer"));
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Error writing response, write: connection reset by peer\n"),
            std::string::npos)
      << log;

  // Errors are replies, not failed writes.
  RecordingWriter missing;
  serve(missing, "GET", "/missing.html");
  testing::internal::CaptureStderr();
  missing.FailSend(platform::Error("write: connection reset by peer"));
  // After an error reply a failed send has to leave the log empty.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace server
