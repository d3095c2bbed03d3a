// The value holder behind one command-line option.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::flag {

class Value {
 public:
  virtual ~Value() = default;
  // Stores `text`, given on the command line; the error's message is the reason shown
  // to the user.
  virtual Status Set(std::string_view text) = 0;
  // Returns the held value in its text form, as the usage listing shows a default.
  virtual std::string String() const = 0;
  // Reports whether the held value is the zero value of its kind; the usage listing
  // shows only defaults that are not.
  virtual bool IsZero() const = 0;
};

}  // namespace platform::flag
