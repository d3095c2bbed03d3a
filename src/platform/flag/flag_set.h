// A table-driven command-line option parser with a usage listing.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/flag/value.h"

namespace platform::flag {

// The options of one program, each with its value holder, usage text and default. The
// default of an option is what its holder held when the option was declared.
class FlagSet {
 public:
  // `program` names the program in the usage listing.
  explicit FlagSet(std::string program);

  // Declares the text option -`name`, stored into `*value`.
  void String(std::string name, std::string* value, std::string usage);
  // Declares the unsigned integer option -`name`, stored into `*value`.
  void Uint(std::string name, uint64_t* value, std::string usage);
  // Declares the option -`name` whose values are handed to `value->Set`.
  void Var(std::string name, Value* value, std::string usage);

  enum class Outcome { kParsed, kHelp, kError };

  // Parses the arguments that follow the program name and stores each option's value.
  // Parsing stops before an empty argument, "-" or an argument without a leading "-",
  // and after "--"; what follows is ignored. On a help request ("-h", "-help") `out`
  // receives the usage listing; on an error the message line and the listing.
  Outcome Parse(std::span<const std::string_view> args, std::string& out);

  // Returns the usage listing: "Usage of PROGRAM:" and two lines per option, in byte
  // order of the names.
  std::string Usage() const;

  // Parses the process's arguments (`argv` after the program name). On a help request
  // writes the listing to standard error and ends the process with status 0; on an error
  // writes the message and the listing and ends it with status 2.
  void ParseOrExit(int argc, const char* const* argv);

 private:
  enum class Kind { kString, kUint, kValue };
  struct Flag {
    std::string name;
    Kind kind;
    std::unique_ptr<Value> owned;  // the holder for String and Uint options
    Value* value;
    std::string usage;
    std::string default_text;
    bool default_is_zero;
  };

  void add(std::string name, Kind kind, std::unique_ptr<Value> owned, Value* value,
           std::string usage);
  Flag* find(std::string_view name);

  std::string program_;
  std::vector<Flag> flags_;
};

}  // namespace platform::flag
