// What ships beside the binary: the manual page, which must lint clean and describe every
// option the program knows; the example configuration, which must serve both of its
// locations as it stands; and the install rules, which must yield a binary that serves,
// with its completion and examples beside it.
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/harness.h"
#include "e2e/zip_tools.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = VONDRALITH_SOURCE_DIR;
const fs::path kManPage = kSourceDir / "doc" / "vondralith.1";
const fs::path kExampleConfig = kSourceDir / "doc" / "examples" / "sites.ini";

// Returns `rendered` without mandoc's overstrike marks: a character, a backspace and a
// character stand for the last one in bold or underlined.
std::string withoutOverstrike(std::string_view rendered) {
  std::string out;
  for (const char c : rendered) {
    if (c != '\b') {
      out.push_back(c);
      continue;
    }
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    if (!out.empty()) out.pop_back();
  }
  return out;
}

// Returns `text` with every run of white space replaced by one blank.
std::string collapseSpace(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    if (!space) {
      out.push_back(c);
    } else if (!out.empty() && out.back() != ' ') {
      out.push_back(' ');
    }
  }
  return out;
}

// Returns the text of the item tagged "-NAME ..." in a rendered page: the lines that
// follow the tag line, indented further than it, white space collapsed. Returns nothing
// when there is no such item.
std::optional<std::string> itemText(std::string_view page, std::string_view name) {
  const std::string tag = "\n       -" + std::string(name);
  for (size_t at = page.find(tag); at != std::string_view::npos; at = page.find(tag, at + 1)) {
    const size_t after = at + tag.size();
    if (after < page.size() && page[after] != ' ' && page[after] != ',' && page[after] != '\n') {
      continue;
    }
    size_t line = page.find('\n', after);
    const size_t begin = line;
    while (line != std::string_view::npos && page.substr(line + 1).starts_with("        ")) {
      line = page.find('\n', line + 1);
    }
    return collapseSpace(page.substr(begin, line == std::string_view::npos ? line : line - begin));
  }
  return std::nullopt;
}

struct Option {
  std::string name;
  std::string usage;  // the usage text with its default, as the listing shows it
};

// Reads the options out of the usage listing: "  -NAME TYPE" lines, each followed by
// "    \tUSAGE".
std::vector<Option> listedOptions(const std::vector<std::string>& lines) {
  std::vector<Option> out;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::string& tag = lines[i];
    if (!tag.starts_with("  -") || !lines[i + 1].starts_with("    \t")) continue;
    out.push_back({tag.substr(3, tag.find(' ', 3) - 3), lines[i + 1].substr(5)});
  }
  return out;
}

using PackageTest = ServerTest;

TEST_F(PackageTest, ManPageLintsCleanAndDescribesEveryOption) {
  const ToolRun lint = RunTool({"mandoc", "-Tlint", "-W", "warning", kManPage.string()}, WorkDir());
  EXPECT_TRUE(lint.ok()) << lint.output;
  EXPECT_EQ(lint.output, "");

  const ToolRun rendered = RunTool({"mandoc", "-Tutf8", kManPage.string()}, WorkDir());
  ASSERT_TRUE(rendered.ok()) << rendered.output;
  const std::string page = withoutOverstrike(rendered.output);

  Spawn({"-h"});
  ASSERT_EQ(Wait(5s), 0);
  const std::vector<Option> listed = listedOptions(StderrLines());
  ASSERT_GE(listed.size(), 4u) << Stderr();
  // Each option is an item whose text opens with the listing's usage text.
  for (const Option& opt : listed) {
    SCOPED_TRACE(opt.name);
    const std::optional<std::string> text = itemText(page, opt.name);
    ASSERT_TRUE(text.has_value()) << "no item for -" << opt.name;
    EXPECT_TRUE(text->starts_with(opt.usage)) << *text;
  }
}

TEST_F(PackageTest, ExampleConfigurationServesBothLocations) {
  // The example's roots lie under /srv/vondralith; here they lie in the scratch tree.
  std::string ini = ReadFile(kExampleConfig);
  const std::string srv = "/srv/vondralith";
  int roots = 0;
  for (size_t at = ini.find(srv); at != std::string::npos; at = ini.find(srv, at)) {
    ini.replace(at, srv.size(), WorkDir().string());
    at += WorkDir().string().size();
    ++roots;
  }
  ASSERT_EQ(roots, 2) << ini;
  WriteFile(WorkDir().parent_path() / "config" / "tarvo" / "Vondralith" / "sites.ini", ini);
  WriteFile(WorkDir() / "www" / "index.html", "<p>home</p>\n");
  const ToolRun zipped = RunZipPython(
      "save(build([('index.html', b'<p>manual</p>'), ('guide/intro.html', b'<p>intro</p>')]), "
      "sys.argv[1])",
      WorkDir(), {"manual.zip"});
  ASSERT_TRUE(zipped.ok()) << zipped.output;
  ASSERT_TRUE(Start({}));

  for (const auto& [path, want] : std::vector<std::pair<std::string, std::string>>{
           {"/", "<p>home</p>\n"},
           {"/manual/", "<p>manual</p>"},
           {"/manual/guide/intro.html", "<p>intro</p>"}}) {
    SCOPED_TRACE(path);
    const Response r = Get(path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, want);
  }
  Interrupt();
  EXPECT_EQ(Wait(5s), 0);
  std::vector<std::string> messages;
  for (const std::string& line : StderrLines()) messages.emplace_back(LogMessage(line));
  std::sort(messages.begin(), messages.end());
  const std::string work = WorkDir().string();
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Serving \"" + work + "/manual.zip\" as \"/manual/\"",
                          "Serving \"" + work + "/www\" as \"/\"",
                          "Shutting down",
                      }));
}

TEST_F(PackageTest, InstallIntoDestdirYieldsABinaryThatServes) {
  const fs::path dest = WorkDir().parent_path() / "dest";
  const ToolRun install = RunTool({"env", "DESTDIR=" + dest.string(), VONDRALITH_CMAKE, "--install",
                                   VONDRALITH_BUILD_DIR, "--prefix", "/usr/local"},
                                  WorkDir());
  ASSERT_TRUE(install.ok()) << install.output;

  const fs::path prefix = dest / "usr" / "local";
  EXPECT_EQ(ReadFile(prefix / "share" / "man" / "man1" / "vondralith.1"), ReadFile(kManPage));
  const fs::path docs = prefix / "share" / "doc" / "vondralith";
  EXPECT_EQ(ReadFile(docs / "README"), ReadFile(kSourceDir / "doc" / "README"));
  for (const char* example : {"sites.ini", "Containerfile"}) {
    SCOPED_TRACE(example);
    EXPECT_EQ(ReadFile(docs / "examples" / example),
              ReadFile(kSourceDir / "doc" / "examples" / example));
  }
  // The units start the binary of the prefix they were installed under, not the package's.
  for (const char* unit : {"vondralith.service", "vondralith-user.service"}) {
    SCOPED_TRACE(unit);
    std::string want = ReadFile(kSourceDir / "doc" / "examples" / unit);
    const std::string packaged = "ExecStart=/usr/bin/vondralith";
    const size_t at = want.find(packaged);
    ASSERT_NE(at, std::string::npos);
    want.replace(at, packaged.size(), "ExecStart=/usr/local/bin/vondralith");
    EXPECT_EQ(ReadFile(docs / "examples" / unit), want);
    struct stat unit_st {};
    ASSERT_EQ(::stat((docs / "examples" / unit).c_str(), &unit_st), 0);
    EXPECT_EQ(unit_st.st_mode & 0777, 0644u);
  }
  EXPECT_EQ(ReadFile(prefix / "share" / "bash-completion" / "completions" / "vondralith"),
            ReadFile(kSourceDir / "completions" / "vondralith.bash"));
  const fs::path binary = prefix / "bin" / "vondralith";
  struct stat st {};
  ASSERT_EQ(::stat(binary.c_str(), &st), 0) << binary;
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  UseBinary(binary);
  WriteFile(WorkDir() / "site" / "a.txt", "installed\n");
  ASSERT_TRUE(Start({"-d", "site"}));
  const Response r = Get("/a.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "installed\n");
  Interrupt();
  EXPECT_EQ(Wait(5s), 0);
}

TEST_F(PackageTest, InstallWithStripLeavesOutTheDebuggingSymbols) {
  const fs::path dest = WorkDir().parent_path() / "dest";
  const ToolRun install = RunTool({"env", "DESTDIR=" + dest.string(), VONDRALITH_CMAKE, "--install",
                                   VONDRALITH_BUILD_DIR, "--prefix", "/usr/local", "--strip"},
                                  WorkDir());
  ASSERT_TRUE(install.ok()) << install.output;
  const std::string built = ReadFile(fs::path(VONDRALITH_BUILD_DIR) / "vondralith");
  const std::string installed = ReadFile(dest / "usr" / "local" / "bin" / "vondralith");
  ASSERT_FALSE(installed.empty());
  // The section names of the debugging information go with the sections.
  EXPECT_NE(built.find(".debug_info"), std::string::npos) << "the build has symbols to strip";
  EXPECT_EQ(installed.find(".debug_info"), std::string::npos);
  EXPECT_LT(installed.size(), built.size());
}

}  // namespace
}  // namespace e2e
