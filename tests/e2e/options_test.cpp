// The command line through the real binary: the usage listing, help and option errors end
// the process before anything is logged or read, and the option forms that select a port.
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

const std::string kUsage =
    std::string("Usage of ") + VONDRALITH_BINARY +
    ":\n"
    "  -d string\n"
    "    \tthe directory of files to host\n"
    "  -header value\n"
    "    \tadd header in 'name: value' format\n"
    "  -p string\n"
    "    \tport to serve on (default \"8100\")\n"
    "  -t uint\n"
    "    \tduration before shutdown while inactive (0 \xE2\x80\x93 disable)\n";

class OptionsTest : public ServerTest {
 protected:
  // A configuration file that would log a line if it were read.
  void SetUp() override {
    WriteFile(WorkDir().parent_path() / "config" / "tarvo" / "Vondralith" / "bad.ini",
              "not a line\n");
  }
};

TEST_F(OptionsTest, HelpAndErrorsEndBeforeAnythingIsLoggedOrRead) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;  // before the listing
  };
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"--help=yes"}, 0, ""},
      {{"-p", "0", "-h"}, 0, ""},
      {{"-x"}, 2, "flag provided but not defined: -x\n"},
      {{"-t", "08"}, 2, "invalid value \"08\" for flag -t: parse error\n"},
      {{"-header", "X-No-Colon"},
       2,
       "invalid value \"X-No-Colon\" for flag -header: header must be in the format 'name: "
       "value'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Spawn(c.args);
    EXPECT_EQ(Wait(5s), c.status);
    EXPECT_EQ(Stderr(), c.message + kUsage);
  }
}

TEST_F(OptionsTest, OptionFormsAndWhereParsingStops) {
  ASSERT_TRUE(Start({"--p={port}", "-t", "2", "-header", "A: 1", "--header", "B: 2"}));
  RawConn conn(Port());
  ASSERT_TRUE(conn.Send("GET /nothing HTTP/1.0\r\n\r\n"));
  const auto resp = conn.ReadResponse();
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->Header("A"), "1");
  EXPECT_EQ(resp->Header("B"), "2");
  EXPECT_EQ(Wait(10s), 0);

  // "extra" ends parsing: -t is never read, so the server does not shut down idle.
  ASSERT_TRUE(Start({"-p", "{port}", "extra", "-t", "1"}));
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(Running()) << "-t after an ignored argument took effect";
  Interrupt();
  EXPECT_EQ(Wait(5s), 0);
}

}  // namespace
}  // namespace e2e
