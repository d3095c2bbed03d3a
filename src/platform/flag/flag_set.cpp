/*
 * Maps command-line options to value holders and reports wrong use together with the usage
 * listing. Each declaration goes through add, which records the holder's current content as the
 * default, so targets must be initialised before they are declared and must outlive parsing. Parse
 * looks up each name and passes the text to the holder's Set; ParseOrExit wraps it for a process,
 * turning help and errors into output and an exit status.
 */
#include "platform/flag/flag_set.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/flag/parse_uint.h"
#include "platform/fs/io.h"
#include "platform/text/quote.h"

namespace platform::flag {
namespace {

class StringValue final : public Value {
 public:
  explicit StringValue(std::string* target) : target_(target) {}
  Status Set(std::string_view text) override {
    target_->assign(text);
    return {};
  }
  std::string String() const override { return *target_; }
  bool IsZero() const override { return target_->empty(); }

 private:
  std::string* target_;
};

class UintValue final : public Value {
 public:
  explicit UintValue(uint64_t* target) : target_(target) {}
  Status Set(std::string_view text) override {
    // Parsed into a local first, so a bad number leaves the target as it was.
    auto v = ParseUint(text);
    if (!v) return Fail(v.error());
    *target_ = *v;
    return {};
  }
  std::string String() const override { return std::to_string(*target_); }
  bool IsZero() const override { return *target_ == 0; }

 private:
  uint64_t* target_;
};

// Nothing is left to tell when the standard error stream cannot be written.
void writeStderr(std::string_view text) { (void)fs::WriteAll(STDERR_FILENO, text); }

}  // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::add(std::string name, Kind kind, std::unique_ptr<Value> owned, Value* value,
                  std::string usage) {
  Flag f{.name = std::move(name),
         .kind = kind,
         .owned = std::move(owned),
         .value = value,
         .usage = std::move(usage),
         .default_text = {},
         .default_is_zero = true};
  // Owned holders live on the heap, so this pointer stays right when the Flag moves into the
  // vector or the vector grows. For Var the caller keeps ownership.
  if (f.owned) f.value = f.owned.get();
  f.default_text = f.value->String();
  f.default_is_zero = f.value->IsZero();
  flags_.push_back(std::move(f));
}

void FlagSet::String(std::string name, std::string* value, std::string usage) {
  add(std::move(name), Kind::kString, std::make_unique<StringValue>(value), nullptr,
      std::move(usage));
}

void FlagSet::Uint(std::string name, uint64_t* value, std::string usage) {
  add(std::move(name), Kind::kUint, std::make_unique<UintValue>(value), nullptr, std::move(usage));
}

void FlagSet::Var(std::string name, Value* value, std::string usage) {
  add(std::move(name), Kind::kValue, nullptr, value, std::move(usage));
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (Flag& f : flags_) {
    // The first declaration wins when a name is declared twice.
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagSet::Outcome FlagSet::Parse(std::span<const std::string_view> args, std::string& out) {
  const auto fail = [&](std::string message) {
    out = std::move(message);
    out.push_back('\n');
    out += Usage();
    return Outcome::kError;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    // One dash and two mean the same: "-p=80" and "--p=80" both leave "p=80". A third dash or a
    // missing name is refused next.
    std::string_view rest = arg.substr(arg[1] == '-' ? 2 : 1);
    if (rest.empty() || rest[0] == '-' || rest[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }
    std::string_view name = rest;
    std::string_view value;
    // Only the first '=' splits, so "-header=a=b" gives the value "a=b". "-d=" gives an empty
    // value and does not take the next argument.
    const size_t eq = rest.find('=');
    const bool has_value = eq != std::string_view::npos;
    if (has_value) {
      name = rest.substr(0, eq);
      value = rest.substr(eq + 1);
    }
    Flag* f = find(name);
    if (f == nullptr) {
      // Tested only after the lookup fails, so a program may declare its own h or help option.
      if (name == "h" || name == "help") {
        out = Usage();
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!has_value) {
      if (i + 1 == args.size()) return fail("flag needs an argument: -" + std::string(name));
      // The next argument is taken whatever it looks like: "-d -x" stores "-x". Advancing i keeps
      // it from being parsed as an option.
      value = args[++i];
    }
    // Set runs at once for each occurrence, so a repeated text or number option keeps its last
    // value, and options stored before an error stay stored.
    if (auto st = f->value->Set(value); !st) {
      return fail("invalid value " + text::Quote(value) + " for flag -" + std::string(name) + ": " +
                  st.error().Message());
    }
  }
  return Outcome::kParsed;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  sorted.reserve(flags_.size());
  for (const Flag& f : flags_) sorted.push_back(&f);
  // Sorts pointers, which leaves flags_ in declaration order.
  std::ranges::sort(sorted, {}, &Flag::name);

  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    switch (f->kind) {
      case Kind::kString:
        out += " string";
        break;
      case Kind::kUint:
        out += " uint";
        break;
      case Kind::kValue:
        out += " value";
        break;
    }
    out += "\n    \t" + f->usage;
    if (!f->default_is_zero) {
      out += " (default ";
      // Text defaults are quoted, which sets them apart from the surrounding usage text.
      out += f->kind == Kind::kString ? text::Quote(f->default_text) : f->default_text;
      out += ")";
    }
    out += "\n";
  }
  return out;
}

void FlagSet::ParseOrExit(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::string out;
  const Outcome outcome = Parse(args, out);
  if (outcome == Outcome::kParsed) return;
  writeStderr(out);
  std::exit(outcome == Outcome::kHelp ? 0 : 2);
}

}  // namespace platform::flag
