// Feeds argument vectors (the fuzzer's bytes split at NUL) to the option parser and stops
// when an outcome does not fit its output: a parse writes nothing, a help request writes
// the listing alone, an error its message and then the listing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/flag/flag_set.h"
#include "platform/flag/parse_uint.h"

namespace {

class listValue final : public platform::flag::Value {
 public:
  platform::Status Set(std::string_view text) override {
    if (text.find(':') == std::string_view::npos) {
      return platform::Fail(platform::Error("header must be in the format 'name: value'"));
    }
    ++count;
    return {};
  }
  std::string String() const override { return "[]"; }
  bool IsZero() const override { return count == 0; }
  size_t count = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  size_t start = 0;
  for (size_t i = 0; i <= bytes.size(); ++i) {
    if (i == bytes.size() || bytes[i] == '\0') {
      args.push_back(bytes.substr(start, i - start));
      start = i + 1;
    }
  }

  std::string d;
  std::string p = "8100";
  uint64_t t = 0;
  listValue headers;
  platform::flag::FlagSet flags("prog");
  flags.String("d", &d, "the directory of files to host");
  flags.String("p", &p, "port to serve on");
  flags.Uint("t", &t, "duration before shutdown while inactive (0 \u2013 disable)");
  flags.Var("header", &headers, "add header in 'name: value' format");
  const std::string usage = flags.Usage();

  std::string out;
  switch (flags.Parse(args, out)) {
    case platform::flag::FlagSet::Outcome::kParsed:
      if (!out.empty()) std::abort();
      break;
    case platform::flag::FlagSet::Outcome::kHelp:
      if (out != usage) std::abort();
      break;
    case platform::flag::FlagSet::Outcome::kError: {
      if (out.size() <= usage.size() || !out.ends_with(usage)) std::abort();
      const std::string_view message(out.data(), out.size() - usage.size());
      // Names and values go into the message as given, line feeds included.
      if (!message.ends_with('\n')) std::abort();
      break;
    }
  }

  // Every number the parser accepts must print back to a decimal text it accepts alike.
  if (auto v = platform::flag::ParseUint(bytes); v) {
    auto again = platform::flag::ParseUint(std::to_string(*v));
    if (!again || *again != *v) std::abort();
  }
  return 0;
}
