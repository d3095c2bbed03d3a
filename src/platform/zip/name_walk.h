// One pass over the central directory that works out the lookups of up to two names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/zip/central_directory.h"
#include "platform/zip/index.h"

namespace platform::zip {

// A name that a walk looks up, and what the walk found for it.
struct SoughtName {
  NamePattern name;
  Finding finding;
  std::string header;  // the whole first header whose lookup name is `name`, if any
};

// Every request runs this walk over every header of its archive. The headers are only
// measured on the way; their names go to the name filter in runs, and the few headers it
// picks out are compared exactly.
class NameWalk {
 public:
  // Looks up the names `xs`, at most two, which stay in place while the walk runs.
  explicit NameWalk(std::span<SoughtName> xs);

  // Walks at most `limit` headers from where `walk` stands, noting for each name how the
  // headers stand to it. Unless `whole`, it stops once no later header can change an
  // answer. Returns kOk when it stopped before the directory's end, else how the walk
  // ended.
  HeaderScan Run(HeaderWalk& walk, size_t limit, bool whole);

  // Returns how many headers the walk passed over.
  size_t Count() const { return headers_; }

  // Reports whether the second name was left to a pass of its own: a name below a file is
  // looked for only by way of a directory.
  bool Dropped() const { return dropped_; }

 private:
  bool looking() const { return need0_ || need1_; }
  HeaderScan walkHeld(HeaderWalk& walk, size_t limit, bool whole);
  void sift(const unsigned char* const* run, size_t n, const unsigned char* here,
            uint64_t here_offset);
  void take(const unsigned char* p, uint64_t offset);

  SoughtName* x0_;
  SoughtName* x1_;
  // A second name below the first can only stand to headers that stand below the first,
  // so the first name's filter serves both.
  bool nested_;
  bool need0_;  // whether a later header may still change the answer for x0_
  bool need1_;  // and for x1_
  bool dropped_ = false;
  size_t headers_ = 0;
  // The header length that the walk expects next, how often the guess was wrong in the
  // current run, and whether the walk goes by it.
  size_t guess_ = 0;
  size_t misses_ = 0;
  bool guessing_ = false;
};

}  // namespace platform::zip
