/*
 * Sends requests through a mux and a prefix stripper into a file server over a temporary tree,
 * then checks the status, headers and body that a recording writer caught. The fixture builds tree
 * and route afresh for each test, so a test may add files, change modes or set times before it
 * serves. Headers set on the writer before serving stand for ones an outer handler added. The
 * final test leaves out mux and fixture and hands paths directly to servers whose root is a plain
 * file or does not exist.
 */
#include "server/file_server.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "server/mux.h"
#include "server/strip_prefix.h"
#include "support/recording_writer.h"
#include "support/temp_tree.h"
#include "support/test_request.h"

namespace server {
namespace {

using testing_support::RecordingWriter;
using testing_support::SetMtime;
using testing_support::TempTree;
using testing_support::TestRequest;

// Holds NUL bytes, so its length has to come from sizeof and not from a string function. Without
// the terminator it is 8 signature bytes, 4 length bytes and the 4 letters "IHDR": 16, the
// Content-Length expected for "logo" below.
constexpr char kPng[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR";

// The location "/docs/" at the directory "site" of a temporary tree.
class FileServerTest : public ::testing::Test {
 protected:
  FileServerTest() {
    // Lies beside the served root, so a request that climbed out of "site" would find a real file
    // and not get its 404 by accident.
    tree_.File("outside.txt", "outside");
    tree_.File("site/index.html", "<p>home</p>");
    tree_.File("site/page.html", "<p>page</p>");
    tree_.File("site/.hidden", "hidden");
    tree_.File("site/guide/intro.html", "intro");
    tree_.Dir("site/empty");
    // An index page that is a directory stands in for its parent, and is listed.
    tree_.File("site/odd/index.html/inner.txt", "inner");
    tree_.File("site/logo", std::string(kPng, sizeof kPng - 1));
    tree_.File("site/empty.dat", "");
    // The target "guide" is relative and is resolved from the directory that holds the link, so it
    // works wherever the tree is created.
    std::filesystem::create_directory_symlink("guide", tree_.Path("site/link"));
    // EXPECT and not ASSERT, because the fatal form returns from the function and cannot be used
    // in a constructor.
    EXPECT_TRUE(mux_.Handle(
        "/docs/", StripPrefix("/docs/", std::make_shared<FileServer>(tree_.Path("site")))));
  }

  // Serves one request through the route; headers set on `w` beforehand stand for extra
  // response headers.
  void serve(RecordingWriter& w, const char* method, const char* target) const {
    // The temporary request lives until the end of this full expression, so it outlasts the whole
    // ServeHTTP call.
    mux_.ServeHTTP(w, TestRequest(method, target));
  }

  // Declared before the mux, so it is destroyed after it: the directory outlives the handlers that
  // serve from it.
  TempTree tree_;
  ServeMux mux_;
};

TEST_F(FileServerTest, PathsAndTheirAnswers) {
  struct Case {
    const char* target;
    int want_status;
    const char* want_location;  // null for none
    const char* want_body;      // null when not checked
  };
  // Relative locations come from the file server, which sees the path without "/docs/" and leaves
  // the client to resolve the rest: "../page.html" against "/docs/page.html/" gives
  // "/docs/page.html". Absolute ones come from the mux cleaning the path; their body is the mux's
  // own and is not checked here. The mux matches segments decoded, so "/d%6Fcs/page.html" does get
  // past it, and its 404 is given further in.
  const Case cases[] = {
      {"/docs/", 200, nullptr, "<p>home</p>"},
      {"/docs/page.html", 200, nullptr, "<p>page</p>"},
      {"/docs/.hidden", 200, nullptr, "hidden"},
      {"/docs/guide/intro.html", 200, nullptr, "intro"},
      {"/docs/odd/", 200, nullptr,
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
       "<a href=\"inner.txt\">inner.txt</a>\n</pre>\n"},
      {"/docs/index.html", 301, "./", ""},
      {"/docs/empty/index.html", 301, "./", ""},
      {"/docs/index.html?x=1", 301, "./?x=1", ""},
      {"/docs/guide", 301, "guide/", ""},
      {"/docs/guide?v=2", 301, "guide/?v=2", ""},
      {"/docs/link", 301, "link/", ""},
      {"/docs/link/intro.html", 200, nullptr, "intro"},
      {"/docs/page.html/", 301, "../page.html", ""},
      {"/docs/guide/intro.html/", 301, "../intro.html", ""},
      {"/docs/./page.html", 301, "/docs/page.html", nullptr},
      {"/docs//page.html", 301, "/docs/page.html", nullptr},
      {"/docs/missing.html", 404, nullptr, "404 page not found\n"},
      {"/docs/page.html/x", 404, nullptr, "404 page not found\n"},
      // An escaped "/" takes part in cleaning, so the name never leaves the root.
      {"/docs/..%2Foutside.txt", 404, nullptr, "404 page not found\n"},
      {"/docs/%FF", 500, nullptr, "500 Internal Server Error\n"},
      {"/docs/a%00b", 500, nullptr, "500 Internal Server Error\n"},
      {"/d%6Fcs/page.html", 404, nullptr, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    RecordingWriter w;
    serve(w, "GET", c.target);
    EXPECT_EQ(w.status(), c.want_status);
    // Checked for every case, so a 200, 404 or 500 that carries a stray Location fails too.
    EXPECT_EQ(w.SentHas("Location"), c.want_location != nullptr);
    // A null expectation must not reach the comparison, which would read it as a string.
    if (c.want_location) {
      EXPECT_EQ(w.Sent("Location"), c.want_location);
    }
    if (c.want_body) {
      EXPECT_EQ(w.body, c.want_body);
    }
  }
}

TEST_F(FileServerTest, DirectoryWithoutIndexIsListed) {
  RecordingWriter w;
  serve(w, "GET", "/docs/guide/");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.Sent("Content-Type"), "text/html; charset=utf-8");
  // Looks for the one entry line; the exact page around it is pinned down in the listing tests.
  EXPECT_NE(w.body.find("<a href=\"intro.html\">intro.html</a>\n"), std::string::npos) << w.body;
}

TEST_F(FileServerTest, FileResponseHeaders) {
  // The index page is one second younger than page.html, so the answer for "/docs/" must end in
  // 08:49:38. That shows the date is taken from the index file served and not from the directory.
  SetMtime(tree_.Path("site/page.html"), 784111777);
  SetMtime(tree_.Path("site/index.html"), 784111778);
  SetMtime(tree_.Path("site/logo"), 0);
  struct Case {
    const char* method;
    const char* target;
    // Null leaves the type unchecked, as for empty.dat.
    const char* want_type;
    // Null means not checked, which differs from the empty string: that one demands that no date
    // was sent.
    const char* want_modified;  // empty for none
    const char* want_length;
    const char* want_body;
    int want_writes = 0;  // a file's bytes go out from the file, unless read to sniff them
  };
  // HEAD has to announce the length 11 that GET sends, yet with an empty body. POST is answered
  // just like GET.
  const Case cases[] = {
      {"GET", "/docs/page.html", "text/html; charset=utf-8", "Sun, 06 Nov 1994 08:49:37 GMT", "11",
       "<p>page</p>"},
      {"HEAD", "/docs/page.html", "text/html; charset=utf-8", "Sun, 06 Nov 1994 08:49:37 GMT", "11",
       ""},
      {"POST", "/docs/page.html", "text/html; charset=utf-8", "Sun, 06 Nov 1994 08:49:37 GMT", "11",
       "<p>page</p>"},
      {"GET", "/docs/", "text/html; charset=utf-8", "Sun, 06 Nov 1994 08:49:38 GMT", "11",
       "<p>home</p>"},
      // No extension: the type is sniffed; an mtime at the epoch means no date.
      {"GET", "/docs/logo", "image/png", "", "16", nullptr, 1},
      {"GET", "/docs/empty.dat", nullptr, nullptr, "0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    RecordingWriter w;
    serve(w, c.method, c.target);
    EXPECT_EQ(w.status(), 200);
    if (c.want_type) {
      EXPECT_EQ(w.Sent("Content-Type"), c.want_type);
    }
    if (c.want_modified) {
      EXPECT_EQ(w.Sent("Last-Modified"), c.want_modified);
    }
    EXPECT_EQ(w.Sent("Accept-Ranges"), "bytes");
    EXPECT_EQ(w.Sent("Content-Length"), c.want_length);
    // One write for "logo" is the part read for sniffing; a file whose extension gives the type
    // needs none.
    EXPECT_EQ(w.writes, c.want_writes);
    if (c.want_body) {
      EXPECT_EQ(w.body, c.want_body);
    }
    // An empty body alone would not show that the file was never handed over for sending, so the
    // calls are counted too. The conversion to std::string makes this compare text and not
    // pointers.
    if (std::string(c.method) == "HEAD") {
      EXPECT_EQ(w.send_files, 0);
    }
  }
}

TEST_F(FileServerTest, PresetHeadersOnFilesAndErrors) {
  {
    SCOPED_TRACE("a preset type survives on a file");
    RecordingWriter w;
    w.Headers().Set("Content-Type", "text/x-custom");
    serve(w, "GET", "/docs/page.html");
    EXPECT_EQ(w.Sent("Content-Type"), "text/x-custom");
    EXPECT_EQ(w.Sent("Content-Length"), "11");
  }
  {
    SCOPED_TRACE("a preset empty type is a type: nothing is looked up or sniffed");
    RecordingWriter w;
    w.Headers().Set("Content-Type", "");
    serve(w, "GET", "/docs/page.html");
    // Sent() gives an empty string for a missing header as well, so presence needs a check of its
    // own.
    EXPECT_TRUE(w.SentHas("Content-Type"));
    EXPECT_EQ(w.Sent("Content-Type"), "");
  }
  for (const char* encoding : {"gzip", ""}) {
    SCOPED_TRACE(std::string("Content-Encoding: ") + encoding);
    RecordingWriter w;
    w.Headers().Set("Content-Encoding", encoding);
    serve(w, "GET", "/docs/page.html");
    // With "gzip" the length must be left out; an empty encoding counts as none, so the length
    // stays. The right side is true just for the empty string.
    EXPECT_EQ(w.SentHas("Content-Length"), *encoding == '\0');
    EXPECT_EQ(w.body, "<p>page</p>");
  }
  {
    SCOPED_TRACE("an error reply keeps unrelated headers only");
    RecordingWriter w;
    w.Headers().Set("X-Frame-Options", "DENY");
    w.Headers().Set("Content-Type", "text/x-custom");
    // Belongs to some other body. Left in place, it would cut the 19 bytes of "404 page not found"
    // and its newline down to 5.
    w.Headers().Set("Content-Length", "5");
    w.Headers().Set("X-Content-Type-Options", "off");
    serve(w, "GET", "/docs/missing.html");
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(w.Sent("X-Frame-Options"), "DENY");
    EXPECT_EQ(w.Sent("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.Sent("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(w.SentHas("Content-Length"));
  }
}

TEST_F(FileServerTest, UnreadableFileIsForbidden) {
  // Mode 0 shuts out even the owner, but not root, hence the two ways of running the check below.
  ASSERT_EQ(::chmod(tree_.File("site/secret.txt", "s").c_str(), 0), 0);
  // Returns a bool and makes no gtest checks, because a failure recorded in the forked child would
  // never reach the parent's results.
  const auto forbidden = [&] {
    RecordingWriter w;
    serve(w, "GET", "/docs/secret.txt");
    return w.status() == 403 && w.body == "403 Forbidden\n";
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(forbidden());
    return;
  }
  // Root reads every file, so the request is served by a child that has become nobody.
  for (const std::string& dir : {tree_.Path(""), tree_.Path("site")}) {
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on each path, so it runs no destructors or exit handlers and
  // never goes on into the remaining tests. Its exit status carries the result.
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    // Groups go first, then the group id, then the user id, since a process that has given up root
    // may no longer change its groups. Setting real, effective and saved ids together leaves no
    // way back.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(2);
    }
    ::_exit(forbidden() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status has a meaning just after a normal exit; a child killed by a signal stops the
  // test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not become nobody; 1: not answered 403";
}

TEST(FileServerRootTest, RootThatIsAFileOrMissing) {
  TempTree tree;
  const std::string file_root = tree.File("notes.txt", "notes");
  const std::string missing_root = tree.Path("absent");
  struct Case {
    // Points at the strings above, which outlive the table.
    const std::string* root;
    const char* path;  // as prefix stripping of "/" leaves it
    int want_status;
    const char* want_body;
  };
  // A file as root is an error of the setup and gives 500 for the root itself, while names below
  // it are plainly not found. The 301 for "a/index.html" under an absent root shows that this
  // redirect is decided from the path before anything is opened.
  const Case cases[] = {
      {&file_root, "", 500, "http: attempting to traverse a non-directory\n"},
      {&file_root, "x", 404, "404 page not found\n"},
      {&file_root, "x/", 404, "404 page not found\n"},
      {&missing_root, "", 404, "404 page not found\n"},
      {&missing_root, "a/b.html", 404, "404 page not found\n"},
      {&missing_root, "a/index.html", 301, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.root + " " + c.path);
    // Construction succeeds even for an absent root; the trouble shows up when a request is
    // served.
    const FileServer fs(*c.root);
    RecordingWriter w;
    fs.ServeHTTP(w, TestRequest("GET", c.path));
    EXPECT_EQ(w.status(), c.want_status);
    EXPECT_EQ(w.body, c.want_body);
  }
}

}  // namespace
}  // namespace server
