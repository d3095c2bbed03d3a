// Directory serving through the real binary with the one location "/" at a scratch
// tree: index pages, files, listings, redirects to canonical paths, error replies and
// content types.
#include <filesystem>
#include <limits>

#include "e2e/harness.h"
#include "e2e/load_tools.h"

namespace e2e {
namespace {

// Sends requests to a running server and compares status, headers and bodies with exact values.
// DirectoryTest writes its tree, fixes two modification times and starts the server in SetUp, so
// its tests share the same content and can go straight to requests. FarDatesTest has to mount a
// file system at the site path before writing files, so it prepares and starts everything in the
// test body. Tables pair each request with its reply, and SCOPED_TRACE names the case that failed.
constexpr std::string_view kIndex = "<!doctype html>\n<title>home</title>\n";
constexpr std::string_view kPage = "<p>page</p>\n";
constexpr std::time_t kIndexMtime = 1614834367;  // Thu, 04 Mar 2021 05:06:07 GMT
constexpr std::time_t kGuideMtime = 1577934245;  // Thu, 02 Jan 2020 03:04:05 GMT
// Listings are compared whole: this head, the entry lines, then "</pre>\n".
constexpr std::string_view kListingHead =
    "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";

class DirectoryTest : public ServerTest {
 protected:
  void SetUp() override {
    const std::filesystem::path site = WorkDir() / "site";
    WriteFile(site / "index.html", kIndex);
    WriteFile(site / "page.html", kPage);
    WriteFile(site / ".hidden", "hidden\n");
    WriteFile(site / "guide" / "intro.html", "<p>intro</p>\n");
    MakeDir(site / "empty");
    // These names hold characters that need different treatment in a URL and in HTML: angle
    // brackets, a quote, an ampersand, a blank and a colon.
    const std::filesystem::path names = site / "names";
    WriteFile(names / ".dot", "dot\n");
    WriteFile(names / "<q>'.txt", "quoted\n");
    WriteFile(names / "Zeta", "zeta\n");
    WriteFile(names / "a&b.txt", "ampersand\n");
    WriteFile(names / "b c.html", "blank\n");
    WriteFile(names / "x:y", "colon\n");
    MakeDir(names / "img");
    // The target is relative to the link's own directory, so it leads to names/img.
    std::filesystem::create_directory_symlink("img", names / "link");
    WriteFile(site / "types" / "PAGE.HTML", "<p>upper</p>\n");
    // The explicit size keeps zero bytes in the image from cutting the string short.
    WriteFile(site / "types" / "logo", std::string(kPng.data(), kPng.size()));
    WriteFile(site / "types" / "blank", "");
    SetMtime(site / "index.html", kIndexMtime);
    // Creating intro.html updates the directory's own time, so this has to follow the writes into
    // "guide".
    SetMtime(site / "guide", kGuideMtime);
    // A fatal failure in SetUp keeps the test body from running against a server that did not
    // start.
    ASSERT_TRUE(Start({"-d", "site"}));
  }
};

TEST_F(DirectoryTest, IndexPageIsServedWithItsMetadata) {
  // HEAD must give the same headers as GET, including a Content-Length of 36 for the page it
  // leaves out.
  for (const bool head : {false, true}) {
    SCOPED_TRACE(head ? "HEAD" : "GET");
    const Response r = Get("/", {.head = head});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, head ? "" : kIndex);
    EXPECT_EQ(r.Header("Content-Type"), kHtml);
    EXPECT_EQ(r.Header("Last-Modified"), "Thu, 04 Mar 2021 05:06:07 GMT");
    EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(kIndex.size()));
    EXPECT_FALSE(r.Has("Etag"));
  }
}

TEST_F(DirectoryTest, FilesAreServedByTheirNames) {
  struct Case {
    std::string method;
    std::string path;
    std::string want_body;
  };
  // POST gets the file just as GET does. Escapes are decoded before the lookup, so
  // "%3Cq%3E%27.txt" finds "<q>'.txt", while '&' and ':' may also stand unescaped in the path.
  const Case cases[] = {
      {"GET", "/page.html", std::string(kPage)}, {"POST", "/page.html", std::string(kPage)},
      {"GET", "/.hidden", "hidden\n"},           {"GET", "/guide/intro.html", "<p>intro</p>\n"},
      {"GET", "/names/b%20c.html", "blank\n"},   {"GET", "/names/a&b.txt", "ampersand\n"},
      {"GET", "/names/x:y", "colon\n"},          {"GET", "/names/%3Cq%3E%27.txt", "quoted\n"},
      {"GET", "/names/Zeta", "zeta\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const Response r = Get(c.path, {.method = c.method});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want_body);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.want_body.size()));
    EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
  }
}

TEST_F(DirectoryTest, ListingsShowEntriesInByteOrder) {
  struct Case {
    std::string path;
    std::string want_lines;
  };
  // A link is percent-encoded and then HTML-escaped, its text just HTML-escaped: "<q>'.txt"
  // becomes "%3Cq%3E%27.txt" in the link and "&lt;q&gt;&#39;.txt" in the text. "x:y" needs the
  // "./", since a browser would otherwise take "x" for a URL scheme. The link to a directory gets
  // no slash, unlike "img/". Byte order puts '.' (0x2E) before '<' (0x3C), 'Z' (0x5A) and 'a'
  // (0x61).
  const Case cases[] = {
      {"/names/",
       "<a href=\".dot\">.dot</a>\n"
       "<a href=\"%3Cq%3E%27.txt\">&lt;q&gt;&#39;.txt</a>\n"
       "<a href=\"Zeta\">Zeta</a>\n"
       "<a href=\"a&amp;b.txt\">a&amp;b.txt</a>\n"
       "<a href=\"b%20c.html\">b c.html</a>\n"
       "<a href=\"img/\">img/</a>\n"
       "<a href=\"link\">link</a>\n"
       "<a href=\"./x:y\">x:y</a>\n"},
      {"/guide/", "<a href=\"intro.html\">intro.html</a>\n"},
      {"/empty/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Response r = Get(c.path);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), kHtml);
    EXPECT_EQ(r.body, std::string(kListingHead) + c.want_lines + "</pre>\n");
  }
  // A listing carries the directory's own time, here the one fixed in SetUp.
  EXPECT_EQ(Get("/guide/").Header("Last-Modified"), "Thu, 02 Jan 2020 03:04:05 GMT");
}

TEST_F(DirectoryTest, NonCanonicalPathsAreRedirected) {
  struct Case {
    std::string method;
    std::string path;
    std::string want_location;
    std::optional<std::string> want_type;  // nothing: no Content-Type at all
    std::string want_body;
  };
  const std::string moved = "<a href=\"/page.html\">Moved Permanently</a>.\n\n";
  // Relative locations resolve against the request path: from "/page.html/" the reference
  // "../page.html" leads to "/page.html", and from "/guide" the reference "guide/" leads to
  // "/guide/". The query is carried over in both groups. "/empty/index.html" is redirected
  // although no such file exists, so the name alone decides. In an HTML body the query's '&' is
  // escaped, but in the Location header it is not.
  const Case cases[] = {
      // Redirects of the directory server: relative, no body, no type.
      {"GET", "/guide", "guide/", std::nullopt, ""},
      {"GET", "/guide?v=2", "guide/?v=2", std::nullopt, ""},
      {"GET", "/names/link", "link/", std::nullopt, ""},
      {"GET", "/page.html/", "../page.html", std::nullopt, ""},
      {"GET", "/page.html/?v=2", "../page.html?v=2", std::nullopt, ""},
      {"GET", "/index.html", "./", std::nullopt, ""},
      {"GET", "/empty/index.html", "./", std::nullopt, ""},
      {"GET", "/guide/index.html?x=1", "./?x=1", std::nullopt, ""},
      // Redirects of path cleaning: absolute, with an HTML body for GET only.
      {"GET", "/./page.html", "/page.html", std::string(kHtml), moved},
      {"GET", "//page.html", "/page.html", std::string(kHtml), moved},
      {"HEAD", "/./page.html", "/page.html", std::string(kHtml), ""},
      {"POST", "/./page.html", "/page.html", std::nullopt, ""},
      {"GET", "/names/./b%20c.html", "/names/b%20c.html", std::string(kHtml),
       "<a href=\"/names/b%20c.html\">Moved Permanently</a>.\n\n"},
      {"GET", "/guide/../page.html?a=1&b=2", "/page.html?a=1&b=2", std::string(kHtml),
       "<a href=\"/page.html?a=1&amp;b=2\">Moved Permanently</a>.\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const bool head = c.method == "HEAD";
    // HEAD is requested through its own flag, with the method left empty.
    const Response r = Get(c.path, {.head = head, .method = head ? "" : c.method});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.Header("Location"), c.want_location);
    // An empty want_type matches just an absent header, so this also checks that no Content-Type
    // was sent.
    EXPECT_EQ(r.Header("Content-Type"), c.want_type);
    EXPECT_EQ(r.body, c.want_body);
  }
}

TEST_F(DirectoryTest, ErrorsArePlainTextReplies) {
  struct Case {
    std::string path;
    long want_status;
    std::string want_body;
  };
  // Going through a file as if it were a directory counts as not found, like a missing name. "%FF"
  // decodes to a byte that is not valid UTF-8 and "%00" to a zero byte; both give 500 instead of
  // 404.
  const Case cases[] = {
      {"/missing.html", 404, "404 page not found\n"},
      {"/page.html/x", 404, "404 page not found\n"},
      {"/guide/missing/deeper", 404, "404 page not found\n"},
      {"/%FF", 500, "500 Internal Server Error\n"},
      {"/guide/%00", 500, "500 Internal Server Error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Response r = Get(c.path);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(r.body, c.want_body);
    EXPECT_EQ(r.Header("Content-Type"), kText);
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(DirectoryTest, ContentTypesComeFromTheNameOrTheContent) {
  struct Case {
    std::string path;
    std::string want_type;
    std::size_t want_length;
  };
  // The upper-case extension still counts as HTML, and its 13 bytes are "<p>upper</p>" and the
  // newline. The other two have no extension, so their type comes from the content; an empty file
  // counts as text.
  const Case cases[] = {
      {"/types/PAGE.HTML", std::string(kHtml), 13},
      {"/types/logo", "image/png", kPng.size()},
      {"/types/blank", std::string(kText), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Response r = Get(c.path);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), c.want_type);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.want_length));
    EXPECT_EQ(r.body.size(), c.want_length);
  }
}

// tmpfs keeps any 64-bit second as a file's time. Where its year falls outside 1 to 9999
// no date can carry it: the file is served as one dated at the epoch, with no
// Last-Modified, and conditions on its date do not apply.
class FarDatesTest : public ServerTest {};

TEST_F(FarDatesTest, FilesDatedOutsideTheCalendarHaveNoLastModified) {
  // Mounted before any file is written, because a mount hides what already lies beneath it.
  const SmallTmpfs tmpfs(WorkDir() / "site", "1m");
  if (!tmpfs.Mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::filesystem::path site = WorkDir() / "site";
  // The middle cases sit on both sides of each limit: -62135596800 is the first second of year 1
  // and 253402300799 the last of year 9999. Year 1 lies before the condition's date, so the file
  // counts as unmodified and gives 200. Year 9999 lies after it and gives 412. Dates beyond the
  // limits would also lie before or after it, but give 200 either way.
  const struct {
    const char* name;
    std::time_t mtime;
    std::optional<std::string> want;  // Last-Modified
    long want_status;                 // for "If-Unmodified-Since" one second after the epoch
  } cases[] = {
      {"min", std::numeric_limits<std::time_t>::min(), std::nullopt, 200},
      {"near-min", -9223372036854775000, std::nullopt, 200},
      {"year-0", -62135596801, std::nullopt, 200},
      {"year-1", -62135596800, "Mon, 01 Jan 0001 00:00:00 GMT", 200},
      {"year-9999", 253402300799, "Fri, 31 Dec 9999 23:59:59 GMT", 412},
      {"year-10000", 253402300800, std::nullopt, 200},
      {"max", std::numeric_limits<std::time_t>::max(), std::nullopt, 200},
  };
  for (const auto& c : cases) {
    WriteFile(site / c.name, c.name);
    // Follows the write, which would otherwise set the time to now.
    SetMtime(site / c.name, c.mtime);
  }
  MakeDir(site / "dir");
  SetMtime(site / "dir", std::numeric_limits<std::time_t>::max());
  ASSERT_TRUE(Start({"-d", "site"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = Get(std::string("/") + c.name,
                           {.headers = {"If-Unmodified-Since: Thu, 01 Jan 1970 00:00:01 GMT"}});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(r.Header("Last-Modified"), c.want);
    // A 412 reply does not carry the file, so the body is compared for 200 alone; each file
    // contains its own name.
    if (r.status == 200) {
      EXPECT_EQ(r.body, c.name);
    }
  }
  // A directory with such a time is still listed, likewise without the header.
  const Response listing = Get("/dir/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_FALSE(listing.Has("Last-Modified"));
  // Confirms that the extreme times did not bring the process down after its last reply.
  EXPECT_TRUE(Running());
}

}  // namespace
}  // namespace e2e
