// What the end-to-end tests of ZIP roots expect of an answer: an entry served whole, or the
// plain-text error reply; and the index page that most of their archives hold.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "e2e/harness.h"

namespace e2e {

inline constexpr std::string_view kHome = "<!doctype html>\n<title>home</title>\n";

// Expects `r` to be a successful entry response: status 200, `type` (unless empty), exactly `body`,
// a Content-Length only when the body fits the server's response buffer, and none of the headers
// that directory serving adds.
void ExpectEntry(const Response& r, std::string_view type, std::string_view body);

// Expects `r` to be the plain-text error reply with `status` and `message`.
void ExpectError(const Response& r, long status, std::string_view message);

// One request and the answer it must get: an entry for 200, else an error reply.
struct AnswerCase {
  std::string path;
  long want_status;
  std::string_view want_type;  // for 200; errors are always plain text
  std::string want_body;       // the entry, or the error message without its line feed
};

// Sends each case's request through `get` and checks the answer.
template <class Get, std::size_t N>
void ExpectAnswers(Get&& get, const AnswerCase (&cases)[N]) {
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.path);
    const Response r = get(c.path);
    if (c.want_status == 200) {
      ExpectEntry(r, c.want_type, c.want_body);
    } else {
      ExpectError(r, c.want_status, c.want_body);
    }
  }
}

}  // namespace e2e
