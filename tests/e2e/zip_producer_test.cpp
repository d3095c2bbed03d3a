// Archives made by the common producers (Info-ZIP zip, python3's zipfile, bsdtar, 7-Zip),
// each served byte for byte, and the compression methods that only some of them write,
// which are refused per entry.
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/harness.h"
#include "e2e/zip_answers.h"
#include "e2e/zip_tools.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSub = "<p>sub</p>\n";

// Returns `n` bytes that deflate cannot shrink, the same on every run.
std::string noise(std::size_t n) {
  std::string out(n, '\0');
  // The xorshift steps below would keep a zero state at zero, so the seed must not be 0. Unsigned
  // 32-bit shifts drop the high bits, which makes the sequence the same on every platform.
  std::uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return out;
}

// Repetitive text that deflate shrinks well. It comes to 48406 bytes, far above the 2048 of the
// response buffer, so ExpectEntry wants the answer without a Content-Length.
std::string bigPage() {
  std::string out = "<!doctype html>\n";
  for (int i = 0; i < 1500; ++i) out += "<p>line " + std::to_string(i) + " of the big page</p>\n";
  return out;
}

struct Producer {
  std::string name;
  std::string tool;
  std::vector<std::string> argv;  // run in the tree; writes ../out.zip (python: the program)
  std::string want_traits;        // traits it must show; "-trait" must be absent
};

void PrintTo(const Producer& p, std::ostream* os) { *os << p.name; }

class ZipProducerTest : public ServerTest, public ::testing::WithParamInterface<Producer> {};

TEST_P(ZipProducerTest, ServesTheTree) {
  const Producer& p = GetParam();
  if (!HaveTool(p.tool)) GTEST_SKIP() << p.tool << " is not installed (make deps installs it)";
  // Needed for every producer, not just the Python ones, since the traits are read with python3
  // too.
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 is not installed (make deps installs it)";

  const fs::path tree = WorkDir() / "tree";
  const std::string big = bigPage();
  const std::string bin = noise(3000);
  WriteFile(tree / "index.html", kHome);
  WriteFile(tree / "sub" / "index.html", kSub);
  WriteFile(tree / "big.html", big);
  WriteFile(tree / "notes" / "README", "Plain words.\n");
  WriteFile(tree / "empty", "");
  WriteFile(tree / "noise.bin", bin);

  // Each producer runs inside the tree, so `../out.zip` lands in the working directory, where the
  // traits check and `-d out.zip` look for it. For python3 the first argument is the program text
  // itself.
  const ToolRun made =
      p.tool == "python3" ? RunZipPython(p.argv.front(), tree) : RunTool(p.argv, tree);
  ASSERT_TRUE(made.ok()) << p.tool << " ended with " << made.status << ":\n" << made.output;
  const ToolRun traits =
      RunZipPython("print(describe(sys.argv[1]))", WorkDir(), {(WorkDir() / "out.zip").string()});
  ASSERT_TRUE(traits.ok()) << traits.output;
  // Takes the first line and puts a blank at both ends, so that a trait matches only as a whole
  // word, even at the start or the end.
  const std::string have = " " + traits.output.substr(0, traits.output.find('\n')) + " ";
  std::string_view want = p.want_traits;
  // Takes one trait per round. For "store -deflate" the first round wants `store` present; the
  // second finds no blank, empties `want`, strips the minus and wants `deflate` absent. An archive
  // that lacks a trait its case asks for fails here, even if all its entries are served well.
  while (!want.empty()) {
    const std::size_t blank = want.find(' ');
    std::string_view trait = want.substr(0, blank);
    want = blank == std::string_view::npos ? std::string_view{} : want.substr(blank + 1);
    const bool absent = trait.starts_with('-');
    if (absent) trait.remove_prefix(1);
    EXPECT_EQ(have.find(" " + std::string(trait) + " ") == std::string::npos, absent)
        << "archive traits:" << have << "; want " << (absent ? "no " : "") << trait;
  }

  ASSERT_TRUE(Start({"-d", "out.zip"}));
  struct Case {
    std::string path;
    std::string_view want_type;  // empty: not checked
    std::string want_body;
  };
  // `/sub` must give the index page directly, with no redirect, and this holds for archives
  // without directory entries as well.
  const Case cases[] = {
      {"/", kHtml, std::string(kHome)},
      {"/sub", kHtml, std::string(kSub)},
      {"/sub/", kHtml, std::string(kSub)},
      {"/big.html", kHtml, big},
      {"/notes/README", kText, "Plain words.\n"},
      {"/empty", kText, ""},
      {"/noise.bin", {}, bin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Response r = Get(c.path);
    ExpectEntry(r, c.want_type, c.want_body);
  }
  ExpectError(Get("/missing.html"), 404, "404 page not found");
}

std::vector<Producer> producers() {
  auto tree = [](std::string_view mode) {
    return std::vector<std::string>{"write_tree('.', '../out.zip', '" + std::string(mode) + "')"};
  };
  // The self-extractor case puts a 17-byte shell script before a finished archive, then lets `zip
  // -A` adjust the stored offsets to it. Its command is sh, while `tool` names zip, the program
  // whose absence skips the case.
  return {
      {"InfoZipDeflate",
       "zip",
       {"zip", "-q", "-r", "../out.zip", "."},
       "deflate dirs -descriptor -zip64"},
      {"InfoZipStored", "zip", {"zip", "-q", "-0", "-r", "../out.zip", "."}, "store -deflate"},
      {"InfoZipDescriptors",
       "zip",
       {"zip", "-q", "-fd", "-r", "../out.zip", "."},
       "deflate descriptor"},
      {"InfoZipZip64", "zip", {"zip", "-q", "-fz", "-r", "../out.zip", "."}, "deflate zip64"},
      {"InfoZipNoDirectoryEntries",
       "zip",
       {"zip", "-q", "-D", "-r", "../out.zip", "."},
       "deflate -dirs"},
      {"InfoZipSelfExtractor",
       "zip",
       {"sh", "-c",
        "zip -q -r ../plain.zip . && { printf '#!/bin/sh\\nexit 0\\n'; cat ../plain.zip; } "
        "> ../out.zip && zip -q -A ../out.zip"},
       "deflate prefix"},
      {"PythonDeflate", "python3", tree("deflate"), "deflate dirs -descriptor -zip64"},
      {"PythonStored", "python3", tree("store"), "store -deflate"},
      {"PythonForcedZip64", "python3", tree("zip64"), "deflate zip64 -descriptor"},
      {"PythonStreamed", "python3", tree("stream"), "deflate descriptor -zip64"},
      {"PythonStreamedZip64", "python3", tree("stream-zip64"), "deflate descriptor zip64"},
      {"BsdtarDeflate",
       "bsdtar",
       {"bsdtar", "--format", "zip", "-cf", "../out.zip", "."},
       "deflate descriptor"},
      {"BsdtarStored",
       "bsdtar",
       {"bsdtar", "--format", "zip", "--options", "zip:compression=store", "-cf", "../out.zip",
        "."},
       "store descriptor -deflate"},
      {"SevenZipDeflate", "7z", {"7z", "a", "-tzip", "-bd", "../out.zip", "."}, "deflate"},
      {"SevenZipStored",
       "7z",
       {"7z", "a", "-tzip", "-bd", "-mx0", "../out.zip", "."},
       "store -deflate"},
  };
}

// The names become part of the test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Producers, ZipProducerTest, ::testing::ValuesIn(producers()),
                         [](const ::testing::TestParamInfo<Producer>& p) { return p.param.name; });

// ---------------------------------------------------------------------------------------
// Compression methods other than stored and deflate, as zip and 7z write them.

class ZipMethodTest : public ServerTest {};

TEST_F(ZipMethodTest, OtherCompressionMethodsAreRefusedPerEntry) {
  for (const char* tool : {"zip", "7z"}) {
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed (make deps installs it)";
  }
  const fs::path tree = WorkDir() / "tree";
  WriteFile(tree / "big.html", bigPage());
  // This entry must still be served from the same archive, which shows that a method is refused
  // for its entry and not for the whole archive.
  WriteFile(tree / "empty", "");
  const std::vector<std::string> makers[] = {
      {"zip", "-q", "-Z", "bzip2", "../out.zip", "big.html", "empty"},
      {"7z", "a", "-tzip", "-bd", "-mm=BZip2", "../out.zip", "big.html", "empty"},
      {"7z", "a", "-tzip", "-bd", "-mm=Deflate64", "../out.zip", "big.html", "empty"},
  };
  for (const std::vector<std::string>& argv : makers) {
    // The fourth argument from the end names the method, such as `bzip2` or `-mm=Deflate64`, so
    // each command must end with the archive and the two files.
    SCOPED_TRACE(argv[0] + " " + argv[argv.size() - 4]);
    // Both tools add to an archive that exists, so the one from the round before has to go. On the
    // first round there is nothing to remove, which is no error.
    fs::remove(WorkDir() / "out.zip");
    const ToolRun made = RunTool(argv, tree);
    ASSERT_TRUE(made.ok()) << made.output;
    ASSERT_TRUE(Start({"-d", "out.zip"}));
    ExpectError(Get("/big.html"), 500, "zip: unsupported compression algorithm");
    ExpectEntry(Get("/empty"), kText, "");
  }
}

}  // namespace
}  // namespace e2e
