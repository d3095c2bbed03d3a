// Locations from configuration files through the real binary: the per-user directory under
// XDG_CONFIG_HOME, files that are skipped with a log line, duplicates across files, and the
// -d option that overrides every file.
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Puts configuration files where the server looks for them and compares its complete log, so that
// a missing, extra or misplaced line fails the test.
class ConfigTest : public ServerTest {
 protected:
  // The harness points XDG_CONFIG_HOME at "config" beside the working directory.
  fs::path ConfigDir() const { return WorkDir().parent_path() / "config" / "tarvo" / "Vondralith"; }

  static std::string q(const fs::path& p) { return "\"" + p.string() + "\""; }

  // Called after Wait, when the process has ended and its log is complete.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const std::string& line : StderrLines()) out.emplace_back(LogMessage(line));
    return out;
  }
};

// Returns `ascii` as UTF-16 little-endian with a byte-order mark and CRLF line ends.
std::string utf16le(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  // For ASCII a unit is the character followed by a zero byte: '[' becomes 5B 00.
  for (const char c : ascii) {
    // The explicit length keeps the NUL, at which append would otherwise stop.
    if (c == '\n') out.append("\r\0", 2);
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// The digits in the names fix the reading order, and "sub" sorts after them. So 1-wide.ini claims
// /a/ first and 5-dup.ini is refused it, yet the next section of that same file still gets /d/.
TEST_F(ConfigTest, FilesInOrderBadOnesLoggedDuplicatesRefused) {
  // If this fails, ConfigDir no longer agrees with the harness, and the files below would go where
  // the server does not look.
  ASSERT_TRUE(fs::is_directory(ConfigDir().parent_path().parent_path()));
  const fs::path a = WorkDir() / "a";
  const fs::path b = WorkDir() / "b";
  const fs::path d = WorkDir() / "d";
  WriteFile(a / "f.txt", "from a\n");
  WriteFile(b / "f.txt", "from b\n");
  WriteFile(d / "f.txt", "from d\n");
  WriteFile(ConfigDir() / "1-wide.ini", utf16le("[site]\npath = /a/\nroot = " + a.string() + "\n"));
  WriteFile(ConfigDir() / "2-empty.ini", "");
  WriteFile(ConfigDir() / "3-bad.ini", "[x]\npath=/x/\nroot=" + b.string() + "\nnot a line\n");
  WriteFile(ConfigDir() / "4-bom.ini", "\xEF\xBB\xBFpath=/bom/\nroot=" + b.string() + "\n");
  WriteFile(ConfigDir() / "sub" / "5-dup.ini", "[again]\npath=/a/\nroot=" + b.string() +
                                                   "\n[more]\npath=/d/\nroot=" + d.string() + "\n");
  ASSERT_TRUE(Start({}));

  // f.txt has a different text in each root, so the body shows that the refused duplicate did not
  // replace the first /a/.
  for (const auto& [path, want] : std::vector<std::pair<std::string, std::string>>{
           {"/a/f.txt", "from a\n"}, {"/d/f.txt", "from d\n"}}) {
    SCOPED_TRACE(path);
    const Response r = Get(path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, want);
  }
  // Both files name a valid location, but a line that does not parse in one and a UTF-8 mark in
  // the other cost the whole file.
  EXPECT_EQ(Get("/x/f.txt").status, 404);
  EXPECT_EQ(Get("/bom/f.txt").status, 404);
  Interrupt();
  EXPECT_EQ(Wait(5s), 0);

  const fs::path empty = ConfigDir() / "2-empty.ini";
  const fs::path bom = ConfigDir() / "4-bom.ini";
  // Complaints about files come before the first "Serving" line, as the files are loaded before
  // routes are added; the refused route appears at its place in file order.
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{
                "Can't create reader for config file " + q(empty) + ", can't read file mask",
                "Can't read config file " + q(ConfigDir() / "3-bad.ini"),
                "Can't create reader for config file " + q(bom) + ", unsupported encoding",
                "Serving " + q(a) + " as \"/a/\"",
                "Route \"/a/\" is already in use",
                "Serving " + q(d) + " as \"/d/\"",
                "Shutting down",
            }));
}

// empty.ini would add a line to the log if it were read, so the exact comparison shows that -d
// leaves the files alone. The root is logged as given, not made absolute.
TEST_F(ConfigTest, DirectoryOptionOverridesEveryFile) {
  WriteFile(WorkDir() / "site" / "f.txt", "from site\n");
  WriteFile(WorkDir() / "a" / "f.txt", "from a\n");
  WriteFile(ConfigDir() / "good.ini", "path=/a/\nroot=" + (WorkDir() / "a").string() + "\n");
  WriteFile(ConfigDir() / "empty.ini", "");
  ASSERT_TRUE(Start({"-d", "site"}));
  EXPECT_EQ(Get("/f.txt").body, "from site\n");
  EXPECT_EQ(Get("/a/f.txt").status, 404);
  Interrupt();
  EXPECT_EQ(Wait(5s), 0);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Serving \"site\" as \"/\"", "Shutting down"}));
}

// An empty `root` and capitalised keys leave neither section usable, so the default location takes
// over.
TEST_F(ConfigTest, NoUsableLocationServesTheWorkingDirectory) {
  WriteFile(WorkDir() / "top.txt", "top\n");
  WriteFile(ConfigDir() / "nolocation.ini", "[a]\npath=/a\nroot=\n[b]\nPath=/b\nRoot=b\n");
  // A FIFO named like a configuration file must not hold up start-up.
  ASSERT_EQ(::mkfifo((ConfigDir() / "pipe.ini").c_str(), 0600), 0);
  ASSERT_TRUE(Start({}));
  EXPECT_EQ(Get("/top.txt").body, "top\n");
  Interrupt();
  EXPECT_EQ(Wait(5s), 0);
  // pipe.ini leaves no line either: the search passes over it, so no reader is created that could
  // refuse it.
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Serving \".\" as \"/\"", "Shutting down"}));
}

}  // namespace
}  // namespace e2e
