// Writes small archives byte by byte for the reader's tests, so that each broken or odd
// layout is made exactly, and remembers where its records went for byte-patching.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// One stored entry. Defaults: deflated, a Unix host, a regular file.
struct ZipItem {
  std::string name{};
  std::string content{};
  uint16_t method = 8;
  uint16_t creator = 0x031E;           // host 3 (Unix) in the upper byte
  uint32_t external = 0100644u << 16;  // Unix mode in the upper 16 bits
  bool descriptor = false;             // sizes and CRC after the data (flag bit 3)
  bool descriptor_signature = true;
  bool zip64 = false;             // sizes and offset only in the ZIP64 extra field
  std::optional<uint32_t> crc{};  // the CRC-32 recorded, if not the real one
  std::optional<uint32_t> descriptor_crc{};
  std::optional<uint64_t> size{};     // the uncompressed size recorded
  std::optional<std::string> data{};  // the data stored, if not the content's encoding
  std::string local_extra{};          // an extra field in the local header only
};

struct ZipLayout {
  std::string prefix{};  // bytes in front of the archive; offsets do not count them
  std::string comment{};
  bool zip64_end = false;           // ZIP64 end record and locator before the end record
  std::optional<uint64_t> count{};  // the number of entries announced
};

// The bytes of an archive and the file offsets of its records.
struct BuiltZip {
  std::string bytes;
  std::vector<size_t> local;    // each item's local header
  std::vector<size_t> central;  // each item's central-directory header
  size_t end = 0;               // the end record
};

inline std::string RawDeflate(std::string_view in) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline void Put16(std::string& b, uint64_t v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void Put32(std::string& b, uint64_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, (v >> 16) & 0xFFFF);
}
inline void Put64(std::string& b, uint64_t v) {
  Put32(b, v & 0xFFFFFFFF);
  Put32(b, v >> 32);
}
// Overwrites the little-endian field of `width` bytes at `at`.
inline void Patch(std::string& b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

inline BuiltZip BuildZip(const std::vector<ZipItem>& items, const ZipLayout& layout = {}) {
  BuiltZip z;
  std::string& b = z.bytes;
  b = layout.prefix;
  const size_t base = layout.prefix.size();
  std::string cd;
  for (const ZipItem& it : items) {
    const std::string data = it.data          ? *it.data
                             : it.method == 8 ? RawDeflate(it.content)
                                              : it.content;
    const uint32_t real_crc =
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(it.content.data()),
                                    static_cast<uInt>(it.content.size())));
    const uint32_t crc = it.crc.value_or(real_crc);
    const uint64_t usize = it.size.value_or(it.content.size());
    const uint16_t flags = it.descriptor ? 0x0008 : 0;
    const size_t offset = b.size() - base;
    z.local.push_back(b.size());
    Put32(b, 0x04034b50);
    Put16(b, it.zip64 ? 45 : 20);
    Put16(b, flags);
    Put16(b, it.method);
    Put16(b, 0);
    Put16(b, 0x21);
    Put32(b, it.descriptor ? 0 : crc);
    Put32(b, it.descriptor ? 0 : it.zip64 ? 0xFFFFFFFF : data.size());
    Put32(b, it.descriptor ? 0 : it.zip64 ? 0xFFFFFFFF : usize);
    Put16(b, it.name.size());
    Put16(b, it.local_extra.size());
    b += it.name;
    b += it.local_extra;
    b += data;
    if (it.descriptor) {
      if (it.descriptor_signature) Put32(b, 0x08074b50);
      Put32(b, it.descriptor_crc.value_or(crc));
      Put32(b, data.size());
      Put32(b, usize);
    }

    std::string extra;
    if (it.zip64) {
      Put16(extra, 1);
      Put16(extra, 24);
      Put64(extra, usize);
      Put64(extra, data.size());
      Put64(extra, offset);
    }
    z.central.push_back(cd.size());
    Put32(cd, 0x02014b50);
    Put16(cd, it.creator);
    Put16(cd, it.zip64 ? 45 : 20);
    Put16(cd, flags);
    Put16(cd, it.method);
    Put16(cd, 0);
    Put16(cd, 0x21);
    Put32(cd, crc);
    Put32(cd, it.zip64 ? 0xFFFFFFFF : data.size());
    Put32(cd, it.zip64 ? 0xFFFFFFFF : usize);
    Put16(cd, it.name.size());
    Put16(cd, extra.size());
    Put16(cd, 0);
    Put16(cd, 0);
    Put16(cd, 0);
    Put32(cd, it.external);
    Put32(cd, it.zip64 ? 0xFFFFFFFF : offset);
    cd += it.name;
    cd += extra;
  }
  const size_t cd_offset = b.size() - base;
  for (size_t& c : z.central) c += b.size();
  b += cd;
  const uint64_t count = layout.count.value_or(items.size());
  if (layout.zip64_end) {
    const size_t record = b.size() - base;
    Put32(b, 0x06064b50);
    Put64(b, 44);
    Put16(b, 45);
    Put16(b, 45);
    Put32(b, 0);
    Put32(b, 0);
    Put64(b, count);
    Put64(b, count);
    Put64(b, cd.size());
    Put64(b, cd_offset);
    Put32(b, 0x07064b50);
    Put32(b, 0);
    Put64(b, record);
    Put32(b, 1);
  }
  z.end = b.size();
  Put32(b, 0x06054b50);
  Put16(b, 0);
  Put16(b, 0);
  Put16(b, layout.zip64_end ? 0xFFFF : count & 0xFFFF);
  Put16(b, layout.zip64_end ? 0xFFFF : count & 0xFFFF);
  Put32(b, layout.zip64_end ? 0xFFFFFFFF : cd.size());
  Put32(b, layout.zip64_end ? 0xFFFFFFFF : cd_offset);
  Put16(b, layout.comment.size());
  b += layout.comment;
  return z;
}

}  // namespace testing_support
