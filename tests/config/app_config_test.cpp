/*
 * Feeds the configuration reader and loader with small files, links and in-memory byte sequences,
 * then compares the decoded text, error messages and logged lines with exact values. Reader tests
 * go from newReader through readAll, which drains a source into one string or an "error: " text.
 * Loader tests put a StderrCapture around the call, because refused files show up on standard
 * error and not in the returned AppConfig. The capture redirects a descriptor of the whole
 * process, so Lines() has to come after the code under test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config_steps.h"
#include "config/text_reader.h"
#include "platform/ini/ini.h"
#include "support/temp_tree.h"

namespace config {
namespace {

using namespace std::string_view_literals;
namespace fs = std::filesystem;
using testing_support::TempTree;

// Collects what the logger writes to standard error while it lives.
class StderrCapture {
 public:
  // The copy of descriptor 2 is made before dup2 replaces it, so Restore() has something to go
  // back to.
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  // Puts standard error back even when a test leaves before calling Lines(); after Lines() the
  // Restore() here does nothing.
  ~StderrCapture() {
    Restore();
    std::fclose(file_);
  }
  // Returns the captured lines without their date and time.
  std::vector<std::string> Lines() {
    // Capture ends here for good. Descriptor 2 shares its file offset with file_, so a write
    // during the read below would move the reading position.
    Restore();
    std::string all;
    // The captured writes left the shared offset at the end of the file.
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;) all.push_back(static_cast<char>(c));
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < all.size();) {
      // Relies on each line having the full prefix and a closing newline. With start 0, a prefix
      // followed by "msg\n" has nl at 23, so 23 - 0 - 20 = 3 bytes are kept.
      const std::size_t nl = all.find('\n', start);
      // "YYYY/MM/DD HH:MM:SS " is 20 bytes.
      lines.push_back(all.substr(start + 20, nl - start - 20));
      start = nl + 1;
    }
    return lines;
  }

 private:
  // A negative saved_ marks standard error as already restored, which lets both Lines() and the
  // destructor call this.
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_;
};

// An empty piece marks the end of the source. On an error the text gathered so far is dropped and
// just the message is returned.
std::string readAll(platform::ini::Source& src) {
  std::string out;
  for (;;) {
    auto piece = src.Next();
    if (!piece) return "error: " + piece.error().Message();
    if (piece->empty()) return out;
    out.append(*piece);
  }
}

// Fails with "boom" once it has handed out `good` bytes.
class FailingBytes final : public ByteSource {
 public:
  explicit FailingBytes(std::string_view good) : good_(good) {}
  // Gives one byte per call, so the reader must build its mask from several short reads. The error
  // comes on the call after the last good byte, and `buf` must have room for at least one.
  platform::Result<std::size_t> Read(std::span<char> buf) override {
    if (good_.empty()) return platform::Fail(platform::Error("boom"));
    buf[0] = good_[0];
    good_.remove_prefix(1);
    return 1;
  }

 private:
  std::string_view good_;
};

TEST(NewReaderTest, RefusedFiles) {
  TempTree tmp;
  const std::string missing = tmp.Path("missing.ini");
  const std::string dir = tmp.Path("dir.ini");
  fs::create_directory(dir);
  const std::string link = tmp.Path("link.ini");
  fs::create_directory_symlink(dir, link);
  const std::string fifo = tmp.Path("fifo");
  // Nothing opens the writing end, so an ordinary blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string fifo_link = tmp.Path("fifo.ini");
  fs::create_symlink(fifo, fifo_link);
  const std::string dev_link = tmp.Path("zero.ini");
  fs::create_symlink("/dev/zero", dev_link);

  struct Case {
    std::string path;
    std::string want;
  };
  // The mask takes three bytes. The empty file, "ab" and the bare two-byte mark end before that
  // and give a message without a cause, while the last two files fill the mask and are refused for
  // their encoding. Links are judged by what they lead to, but the message names the link.
  const Case cases[] = {
      {missing, "can't open config file \"" + missing + "\", open " + missing +
                    ": no such file or directory"},
      {dir, "can't read file mask, read " + dir + ": is a directory"},
      {link, "can't read file mask, read " + link + ": is a directory"},
      {fifo_link,
       "can't open config file \"" + fifo_link + "\", open " + fifo_link + ": not a regular file"},
      {dev_link,
       "can't open config file \"" + dev_link + "\", open " + dev_link + ": not a regular file"},
      {tmp.File("empty.ini", ""), "can't read file mask"},
      {tmp.File("two.ini", "ab"), "can't read file mask"},
      {tmp.File("mark.ini", "\xFF\xFE"), "can't read file mask"},
      {tmp.File("utf8bom.ini", "\xEF\xBB\xBF[a]\npath=/a\nroot=/r\n"), "unsupported encoding"},
      {tmp.File("utf16be.ini", "\xFE\xFF\0[\0]"sv), "unsupported encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = newReader(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // The added text must not hide the kind of error: callers can still tell a missing file from
  // other failures.
  const auto r = newReader(missing);
  EXPECT_TRUE(platform::IsNotExist(r.error()));
}

// Two good bytes leave the mask one short, so the failure surfaces in newReader itself.
TEST(NewReaderTest, MaskReadErrorCarriesTheCause) {
  auto r = newReader(std::make_unique<FailingBytes>("ab"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "can't read file mask, boom");
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_EQ(r.error().Cause()->Message(), "boom");

  // Once the mask has been read, a read error belongs to the text.
  auto later = newReader(std::make_unique<FailingBytes>("abc"));
  ASSERT_TRUE(later) << later.error().Message();
  // Three bytes complete the mask, so newReader succeeds and "boom" comes out of Next() instead.
  EXPECT_EQ(readAll(*later), "error: boom");
}

TEST(NewReaderTest, TextFromTheFirstByte) {
  struct Case {
    std::string_view name;
    std::string_view bytes;
    std::string_view want;
  };
  // The 2-byte mark and 2046 two-byte units make 2 + 4092 = 4094 bytes. The first half of the pair
  // then fills offsets 4094 and 4095, and the second half starts at 4096.
  std::string long16 = "\xFF\xFE";
  std::string long8;
  for (int i = 0; i < 2046; ++i) {
    long16.append("x\0"sv);
    long8.push_back('x');
  }
  // The two units of the pair fall on either side of the 4096-byte buffer boundary.
  long16.append("\x3D\xD8\x00\xDE\x7A\0\x21"sv);
  // D83D and DE00 join into U+1F600, four bytes in UTF-8. After the "z", the lone byte 0x21 is
  // half a unit and becomes U+FFFD, EF BF BD.
  long8.append("\xF0\x9F\x98\x80\x7A\xEF\xBF\xBD");
  // Plain input must come back byte for byte, including the bytes already consumed to inspect the
  // mask. The UTF-16 mark itself is not part of the text.
  const Case cases[] = {
      {"plain", "abc", "abc"},
      {"invalid utf-8 kept", "\xFF\x00\xC3"sv, "\xFF\x00\xC3"sv},
      {"utf-16 without mark is plain", "a\0=\0b\0"sv, "a\0=\0b\0"sv},
      {"utf-16", "\xFF\xFE\x61\0\r\0\n\0"sv, "a\r\n"},
      {"utf-16 odd", "\xFF\xFE\x61"sv, "\xEF\xBF\xBD"},
      {"utf-16 long", long16, long8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result must not depend on how the input is cut; an odd step such as 3 does not line up
    // with two-byte units.
    for (const std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{3},
                                   std::size_t{4095}, std::size_t{1} << 20}) {
      auto r = newReader(internal::memoryBytes(c.bytes, step));
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(readAll(*r), c.want) << "step " << step;
    }
  }
}

TEST(NewReaderTest, Utf16FileParsesLikeAscii) {
  TempTree tmp;
  const std::string_view ascii = "[docs]\npath = /docs\nroot = /srv/docs\n";
  std::string utf16 = "\xFF\xFE";
  for (const char c : ascii) {
    // Just the wide file gets CR LF line ends, so equal results also show that the carriage return
    // does not end up in the values.
    if (c == '\n') utf16.append("\r\0"sv);
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  auto plain = newReader(tmp.File("plain.ini", ascii));
  auto wide = newReader(tmp.File("wide.ini", utf16));
  ASSERT_TRUE(plain && wide);
  const auto a = platform::ini::Parse(*plain);
  const auto b = platform::ini::Parse(*wide);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Guards against the two results being equal because both are empty or wrong in the same way.
  EXPECT_EQ(*b->Find("docs")->Get("root"), "/srv/docs");
}

TEST(LoadFromFilesTest, LocationsInFileOrderAndOneLinePerBadFile) {
  TempTree tmp;
  // Settings before the first header give a location of their own. A section with no path, an
  // empty root or capitalised keys gives none and logs nothing, and relative values pass through
  // unchanged.
  const std::string a = tmp.File("a.ini",
                                 "path=/top\nroot=/srv/top\n"
                                 "[one]\npath=/one\nroot=/srv/one\n"
                                 "[nopath]\nroot=/x\n"
                                 "[emptyroot]\npath=/e\nroot=\n"
                                 "[caps]\nPath=/c\nRoot=/c\n"
                                 "[two]\npath=rel\nroot=r\n");
  const std::string empty = tmp.File("empty.ini", "");
  // The section before "oops" is well formed, yet "/b" is absent from the expected locations: a
  // parse error discards the whole file.
  const std::string bad = tmp.File("bad.ini", "[b]\npath=/b\nroot=/srv/b\noops\n");
  const std::string missing = tmp.Path("gone.ini");
  const std::string b = tmp.File("b.ini", "[x]\npath=/one\nroot=/srv/again\n");
  // A link with a configuration file's name to a sparse file far larger than any.
  const std::string sparse = tmp.File("sparse.data", "");
  ASSERT_EQ(::truncate(sparse.c_str(), off_t{1} << 30), 0);
  const std::string big = tmp.Path("big.ini");
  ASSERT_EQ(::symlink(sparse.c_str(), big.c_str()), 0);

  StderrCapture cap;
  const AppConfig cfg = loadFromFiles("/", ".", {a, empty, bad, missing, big, b});
  const auto lines = cap.Lines();
  EXPECT_EQ(cfg.Locations,
            (std::vector<Location>{
                {"/top", "/srv/top"}, {"/one", "/srv/one"}, {"rel", "r"}, {"/one", "/srv/again"}}));
  // Four of the six files are refused, with one line each in the order they were passed. The
  // repeated "/one" from b.ini is no reason for a line, and both of its locations are kept.
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          "Can't create reader for config file \"" + empty + "\", can't read file mask",
          "Can't read config file \"" + bad + "\"",
          "Can't create reader for config file \"" + missing + "\", can't open config file \"" +
              missing + "\", open " + missing + ": no such file or directory",
          "Can't create reader for config file \"" + big + "\", file too large",
      }));
}

TEST(FileBytesTest, AnEndlessFileIsCutOff) {
  // A file whose size says nothing of its content, like /proc/self/pagemap.
  auto raw =
      fileBytes(platform::fs::UniqueFd(::open("/dev/zero", O_RDONLY | O_CLOEXEC)), "zero.ini");
  std::vector<char> buf(1 << 20);
  std::size_t total = 0;
  for (;;) {
    const auto n = raw->Read(buf);
    if (!n) {
      EXPECT_EQ(n.error().Message(), "read zero.ini: file too large");
      break;
    }
    // A count of zero would mean the end of the file, which /dev/zero does not have.
    ASSERT_GT(*n, 0u);
    total += *n;
    // The last successful read may pass the limit by up to one buffer. This check also ends the
    // loop should the limit not be applied.
    ASSERT_LE(total, kMaxConfigBytes + buf.size());
  }
}

TEST(LoadFromFilesTest, DefaultWhenNothingUsable) {
  TempTree tmp;
  const std::string noloc = tmp.File("noloc.ini", "[a]\npath=/a\n");
  // With no files, or a section that lacks a root, the first two arguments come back as the single
  // location. Neither case counts as an error, so nothing is logged.
  for (const auto& files : {std::vector<std::string>{}, std::vector<std::string>{noloc}}) {
    StderrCapture cap;
    const AppConfig cfg = loadFromFiles("/", ".", files);
    EXPECT_EQ(cfg.Locations, (std::vector<Location>{{"/", "."}}));
    EXPECT_TRUE(cap.Lines().empty());
  }
}

TEST(NewAppConfigTest, DirectoryOptionWinsAndOpensNoFile) {
  TempTree tmp;
  const std::string good = tmp.File("good.ini", "path=/a\nroot=/b\n");
  const std::string empty = tmp.File("empty.ini", "");
  StderrCapture cap;
  // A single blank is still a directory option; the empty string further down is what makes the
  // files count.
  for (const std::string dir : {"/srv/docs", "pages.zip", " "}) {
    const AppConfig cfg = appConfigFromFiles(dir, {good, empty});
    EXPECT_EQ(cfg.Locations, (std::vector<Location>{{"/", dir}}));
  }
  EXPECT_EQ(appConfigFromFiles("", {good, empty}).Locations, (std::vector<Location>{{"/a", "/b"}}));
  // Opening empty.ini logs one line. Three rounds with a directory and one without leave exactly
  // one, so the three rounds did not open it.
  EXPECT_EQ(cap.Lines().size(), 1u);
}

}  // namespace
}  // namespace config
