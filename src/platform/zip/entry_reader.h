// Reading an entry's content: stored or deflated data, checked against its size and
// CRC-32 and, where the entry has one, its data descriptor. One reader serves every
// destination: a buffer of the declared size, or a sink that takes the content piece by
// piece.
#pragma once

#include <functional>
#include <span>
#include <stop_token>
#include <string_view>

#include "platform/error.h"
#include "platform/zip/entry_data.h"
#include "platform/zip/source.h"

namespace platform::zip {

// Takes the next piece of an entry's content; a failure ends the read with it.
using ContentSink = std::function<Status(std::string_view piece)>;

// Where the content goes: into `fill`, which must be exactly as long as the declared
// uncompressed size, or, when `sink` is set, piece by piece to it.
struct ContentOutput {
  std::span<char> fill;
  const ContentSink* sink = nullptr;
};

// Reads the content of the entry described by `e`, taking what it can from `w` instead of
// reading it again, and hands it to `out`. Fails with "zip: not a valid zip file" as soon
// as the data yields more than the uncompressed size, "unexpected EOF" when it yields less
// or the data descriptor is cut short, "flate: corrupt input before offset N" for a
// damaged deflate stream, "zip: checksum error" for a CRC-32 mismatch, the path error
// "read" when the file cannot be read, with the sink's own error, and with ErrCanceled
// once `stop` is requested, which is looked at between pieces.
//
// The data is read in pieces of bounded size and no further than the end of the deflate
// stream, whatever compressed size the archive declares, so a request never reads or
// holds much more than the real stream. The checksum can only be compared after the last
// piece: nothing handed to a sink may be used unless this succeeds, and after a failure
// `fill` holds nothing of use.
Status ReadEntry(const Source& src, const EntryData& e, const Window& w, const ContentOutput& out,
                 std::stop_token stop = {});

// Reports whether the data, as far as the file holds it, could yield the declared
// uncompressed size, so that a buffer of that size is worth having before reading.
bool SizePlausible(const Source& src, const EntryData& e);

}  // namespace platform::zip
