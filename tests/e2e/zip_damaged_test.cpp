// ZIP entries through the real binary that are damaged in one way each, beside one that is
// whole: every broken entry fails alone, with the reader's exact message.
#include <string>
#include <string_view>

#include "e2e/harness.h"
#include "e2e/zip_answers.h"
#include "e2e/zip_tools.h"

namespace e2e {
namespace {

// A Python program builds one archive of eleven entries and patches header fields in place; the
// test then serves it and requests each entry. Sizes, methods and checksums are patched in the
// central and the local header alike, so that the two agree on the wrong value. The 16-byte
// descriptor is inserted last because it moves all bytes after it: descriptor.html is the last
// entry, so no local header shifts, and the offset of beyond.html, 4096 past the old end, still
// lies outside the file.
constexpr std::string_view kDamagedProgram = R"py(
HTML = b'<p>' + b'checked content ' * 40 + b'</p>\n'
BIG = b''.join(b'<p>line %d of a longer page</p>\n' % i for i in range(400))
b = build([
    ('ok.html', HTML),
    ('crc.html', HTML),
    ('zero-crc.html', HTML),
    ('method.html', HTML),
    ('signature.html', HTML),
    ('beyond.html', HTML),
    ('short', b'stored bytes, cut short\n', 0),
    ('long', b'stored bytes, more than announced\n', 0),
    ('cut.html', BIG),
    ('corrupt.html', BIG),
    ('descriptor.html', HTML),
])

def headers(name):
    return central(b, name), local(b, name)

c, l = headers('crc.html')
put32(b, c + 16, u32(b, c + 16) ^ 1)
put32(b, l + 14, u32(b, l + 14) ^ 1)
c, l = headers('zero-crc.html')
put32(b, c + 16, 0)
put32(b, l + 14, 0)
c, l = headers('method.html')
put16(b, c + 10, 99)
put16(b, l + 8, 99)
l = local(b, 'signature.html')
b[l:l + 4] = b'PK\x03\x05'
c, l = headers('short')
put32(b, c + 20, u32(b, c + 20) - 5)
put32(b, l + 18, u32(b, l + 18) - 5)
c, l = headers('long')
put32(b, c + 24, u32(b, c + 24) - 5)
put32(b, l + 22, u32(b, l + 22) - 5)
c, l = headers('cut.html')
put32(b, c + 20, u32(b, c + 20) // 2)
put32(b, l + 18, u32(b, l + 18) // 2)
b[data(b, 'corrupt.html')] = 0xFF  # a final block of the reserved type
put32(b, central(b, 'beyond.html') + 42, len(b) + 4096)

# The last entry gets a data descriptor whose CRC-32 disagrees with the central directory;
# only the end record's directory offset moves.
c, l = headers('descriptor.html')
put16(b, c + 8, u16(b, c + 8) | 8)
put16(b, l + 6, u16(b, l + 6) | 8)
end = data(b, 'descriptor.html') + u32(b, c + 20)
b[end:end] = b'PK\x07\x08' + struct.pack('<III', u32(b, c + 16) ^ 1, u32(b, c + 20), u32(b, c + 24))
e = eocd(b)
put32(b, e + 16, u32(b, e + 16) + 16)
save(b, 'damaged.zip')
)py";

class ZipDamagedTest : public ServerTest {};

TEST_F(ZipDamagedTest, EntriesFailAloneWithTheReadersMessage) {
  MakeArchives(kDamagedProgram, WorkDir());
  ASSERT_TRUE(Start({"-d", "damaged.zip"}));
  // Must equal HTML in the Python program byte for byte: 3 + 40 * 16 + 5 = 648 bytes.
  const std::string html = "<p>" + [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "checked content ";
    return s;
  }() + "</p>\n";
  struct Case {
    std::string path;
    long want_status;
    std::string want_body;  // the entry, or the error message without its line feed
    bool prefix = false;    // the message continues with a decimal offset
  };
  // A CRC-32 of zero in both headers does not count as a mismatch, so zero-crc.html is served.
  // "short" announces 19 of its 24 stored bytes and runs out of data; "long" announces an
  // uncompressed size of 29 for 34 stored bytes, which gives a different error.
  const Case cases[] = {
      {"/ok.html", 200, html},
      {"/zero-crc.html", 200, html},
      {"/crc.html", 500, "zip: checksum error"},
      {"/descriptor.html", 500, "zip: checksum error"},
      {"/method.html", 500, "zip: unsupported compression algorithm"},
      {"/signature.html", 500, "zip: not a valid zip file"},
      {"/beyond.html", 500, "EOF"},
      {"/short", 500, "unexpected EOF"},
      {"/long", 500, "zip: not a valid zip file"},
      {"/cut.html", 500, "unexpected EOF"},
      {"/corrupt.html", 500, "flate: corrupt input before offset ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Response r = Get(c.path);
    if (c.want_status == 200) {
      ExpectEntry(r, kHtml, c.want_body);
    } else if (!c.prefix) {
      ExpectError(r, c.want_status, c.want_body);
    } else {
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(r.status, c.want_status);
      EXPECT_EQ(r.Header("Content-Type"), kText);
      // Must stop the test on failure: substr() below throws if the body is shorter than the
      // prefix.
      ASSERT_TRUE(r.body.starts_with(c.want_body)) << r.body;
      const std::string_view rest = std::string_view(r.body).substr(c.want_body.size());
      // At least one digit and then a single line feed: "17\n" passes, since its first non-digit
      // is the last character, while "\n" alone is too short.
      EXPECT_TRUE(rest.size() >= 2 && rest.back() == '\n' &&
                  rest.find_first_not_of("0123456789") == rest.size() - 1)
          << r.body;
    }
  }
}

}  // namespace
}  // namespace e2e
