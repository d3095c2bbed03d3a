/*
 * Calls the directory listing directly on an open descriptor, with the modification time and path
 * the caller would supply, and compares the page, headers and log output. Besides the normal page
 * it covers an empty directory, a descriptor that cannot be listed, and a directory large enough
 * to be handled on the work pool, with and without a stop request.
 */
#include "server/listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/recording_writer.h"
#include "support/temp_tree.h"
#include "support/test_request.h"

namespace server {
namespace {

using testing_support::RecordingWriter;
using testing_support::TempTree;
using testing_support::TestRequest;

// Opens without O_DIRECTORY, so it also takes the plain file used to provoke a read error.
platform::fs::UniqueFd openPath(const std::string& path) {
  return platform::fs::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

TEST(ListingTest, EntriesInByteOrderWithEscapes) {
  TempTree tree;
  tree.File("d/b c.html", "");
  tree.File("d/a&b.txt", "");
  // Once the browser decodes "&colon;" in an attribute, this would be a script URL.
  tree.File("d/javascript&colon;alert(document.domain)", "");
  // Byte order puts capitals before small letters: "Z" is 0x5A and "a" is 0x61. For the same
  // reason ".hidden" comes first and the name starting with byte 0xC3 last.
  tree.File("d/Zeta", "");
  // Needs "./" in its link, or a browser would take "x:" for a URL scheme.
  tree.File("d/x:y", "");
  tree.File("d/q'\"<>#?.txt", "");
  tree.File("d/\xc3\xa9.txt", "");
  tree.File("d/.hidden", "");
  tree.Dir("d/img");
  // Listed as "link" with no slash although it leads to a directory, so the entry's own type
  // decides and the link is not followed.
  std::filesystem::create_directory_symlink("img", tree.Path("d/link"));
  const std::string dir = tree.Path("d");
  const timespec mtime{784111777, 0};

  RecordingWriter w;
  // Unlike on a plain file, a preset type gives way here, since the body is always the HTML made
  // by the listing.
  w.Headers().Set("Content-Type", "text/x-custom");
  ServeListing(w, TestRequest("GET", "/"), openPath(dir), mtime, dir);

  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.Sent("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.Sent("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Link and text are escaped differently: the blank in "b c.html" is "%20" in the link and stays
  // a blank in the text.
  EXPECT_EQ(w.body,
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\".hidden\">.hidden</a>\n"
            "<a href=\"Zeta\">Zeta</a>\n"
            "<a href=\"a&amp;b.txt\">a&amp;b.txt</a>\n"
            "<a href=\"b%20c.html\">b c.html</a>\n"
            "<a href=\"img/\">img/</a>\n"
            "<a href=\"javascript&amp;colon;alert%28document.domain%29\">"
            "javascript&amp;colon;alert(document.domain)</a>\n"
            "<a href=\"link\">link</a>\n"
            "<a href=\"q%27%22%3C%3E%23%3F.txt\">q&#39;&#34;&lt;&gt;#?.txt</a>\n"
            "<a href=\"./x:y\">x:y</a>\n"
            "<a href=\"%C3%A9.txt\">\xc3\xa9.txt</a>\n"
            "</pre>\n");
}

TEST(ListingTest, EmptyDirectoryAtEpochHasNoDate) {
  TempTree tree;
  const std::string dir = tree.Dir("empty");
  RecordingWriter w;
  ServeListing(w, TestRequest("GET", "/"), openPath(dir), timespec{0, 0}, dir);
  EXPECT_EQ(w.status(), 200);
  EXPECT_FALSE(w.SentHas("Last-Modified"));
  EXPECT_EQ(w.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "</pre>\n");
}

TEST(ListingTest, UnreadableDirectoryIsLoggedAndAnswered500) {
  TempTree tree;
  // A descriptor that is not a directory cannot be read as one.
  const std::string file = tree.File("plain", "x");
  RecordingWriter w;
  ::testing::internal::CaptureStderr();
  // Opening the file works; the failure comes when its entries are read. The last argument
  // supplies the path named in the log line.
  ServeListing(w, TestRequest("GET", "/"), openPath(file), timespec{0, 0}, file);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body, "Error reading directory\n");
  EXPECT_NE(log.find("http: error reading directory: read " + file + ": not a directory\n"),
            std::string::npos)
      << log;
}

// A directory of more entries than a listing made on the event loop may hold goes to the
// work pool, and a job whose client is gone before it begins lists nothing.
TEST(ListingTest, ALargeListingIsBusyWhenItsJobBeginsStopped) {
  TempTree tree;
  const std::string dir = tree.Dir("many");
  for (int i = 0; i < 5000; ++i) tree.File("many/f" + std::to_string(i), "");
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped);
    RecordingWriter w;
    // Requested before the call, so the job already finds the stop when it begins.
    if (stopped) w.stop.request_stop();
    ServeListing(w, TestRequest("GET", "/"), openPath(dir), timespec{0, 0}, dir);
    if (stopped) {
      EXPECT_EQ(w.status(), 503);
      EXPECT_EQ(w.Sent("Retry-After"), "5");
      EXPECT_EQ(w.body, "server busy: try again later\n");
    } else {
      EXPECT_EQ(w.status(), 200);
      // Looks for the entry anywhere in the page: in byte order "f4999" comes before "f5" and is
      // not the last line.
      EXPECT_NE(w.body.find("<a href=\"f4999\">f4999</a>\n"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace server
