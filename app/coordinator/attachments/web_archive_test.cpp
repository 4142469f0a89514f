// Tests of web archive text: the binary property list reader (damaged
// trailers and objects, the lookups' bounds), the XML form's rules, and the
// main resource's MIME type and charset. Archives are built here object by
// object or tag by tag so that each case shows one fault.
#include "app/coordinator/attachments/binary_plist.h"

#include <gtest/gtest.h>

#include "app/coordinator/attachments/document_text.h"

namespace kelvo::app::AttachedFiles {
namespace {

using namespace std::string_literals;

// An object marker with its count: in the nibble, or as a following integer.
std::string marker(unsigned kind, std::size_t count) {
  // A count of 14 still fits beside the kind, but 15 does not, because a low nibble of 0xF is
  // itself the sign that an integer object follows. So marker(0x5, 14) is the single byte 5E,
  // while marker(0x5, 15) is 5F 12 00 00 00 0F.
  std::string m;
  if (count < 15) {
    m += static_cast<char>(kind << 4 | count);
  } else {
    m += static_cast<char>(kind << 4 | 0xF);
    m += "\x12";  // a four-byte integer
    // The count goes out high byte first, as binary property lists store their integers, and only
    // its low 32 bits are written.
    for (int shift = 24; shift >= 0; shift -= 8) m += static_cast<char>((count >> shift) & 0xFF);
  }
  return m;
}

// The bytes are not checked to be below 0x80, which lets a damaged case store "caf\xe9" under an
// ASCII marker.
std::string ascii(std::string_view s) { return marker(0x5, s.size()) + std::string(s); }
// A data object (not `data`, which std::data would win by argument lookup).
std::string blob(std::string_view s) { return marker(0x4, s.size()) + std::string(s); }
std::string utf16(std::u16string_view s) {
  // The count is in UTF-16 units, not bytes or characters: a character outside the basic plane
  // counts twice, and the body is twice as many bytes as the count.
  std::string o = marker(0x6, s.size());
  for (char16_t c : s) {
    o += static_cast<char>(c >> 8);
    o += static_cast<char>(c & 0xFF);
  }
  return o;
}
// A dictionary of (key ref, value ref) pairs, one-byte refs.
std::string dict(std::initializer_list<std::pair<int, int>> pairs) {
  std::string o = marker(0xD, pairs.size());
  // The key refs come first and the value refs after them, not pair by pair: {{1, 2}, {3, 4}, {1,
  // 5}} becomes D3 01 03 01 02 04 05. A ref is an index into the list given to plist().
  for (const auto& p : pairs) o += static_cast<char>(p.first);
  for (const auto& p : pairs) o += static_cast<char>(p.second);
  return o;
}

// "bplist00", the objects, a table of four-byte offsets and the trailer.
std::string plist(const std::vector<std::string>& objects, std::uint64_t top = 0) {
  std::string out = "bplist00";
  std::string table;
  for (const std::string& o : objects) {
    // The offset is taken before the object is appended, so it is where the object's marker will
    // stand; the first is 8, just past the header.
    for (int shift = 24; shift >= 0; shift -= 8) table += static_cast<char>((out.size() >> shift) & 0xFF);
    out += o;
  }
  const std::uint64_t tableAt = out.size();
  out += table;
  const auto be64 = [&](std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
  };
  // These bytes begin the 32-byte trailer: six zeros, offset size at 6, ref size at 7, then three
  // big-endian numbers whose low bytes lie at 15 (object count), 23 (top object) and 31 (table
  // offset). The damaged cases further down patch these positions, so a change of layout here must
  // be made there too.
  out += std::string(6, '\0');
  out += '\x04';  // offset size
  out += '\x01';  // ref size
  be64(objects.size());
  be64(top);
  be64(tableAt);
  return out;
}

// A web archive whose main resource holds `fields` (pairs of key and value
// objects, strings or data).
std::string archive(const std::vector<std::pair<std::string, std::string>>& fields) {
  // Slots 0 and 2 are held open for the root and the main resource, since their refs are known
  // only once the fields have their indices. Field objects start at 3, so two fields give keys 3
  // and 5, values 4 and 6, and a main resource of D2 03 05 04 06.
  std::vector<std::string> objects = {"", ascii("WebMainResource"), ""};
  std::string main = marker(0xD, fields.size());
  std::string values;
  for (const auto& [key, value] : fields) {
    main += static_cast<char>(objects.size());
    objects.push_back(key);
    values += static_cast<char>(objects.size());
    objects.push_back(value);
  }
  // The root maps object 1, the key "WebMainResource", to object 2, the main resource.
  objects[0] = dict({{1, 2}});
  objects[2] = main + values;
  return plist(objects);
}

// Only the key is encoded here. The value must already be an object from ascii(), utf16() or
// blob(), which lets a case give a field the wrong kind on purpose.
std::pair<std::string, std::string> field(std::string_view key, std::string value) {
  return {ascii(key), std::move(value)};
}

TEST(BinaryPlist, LooksUpKeysOfEitherStringForm) {
  // Keys and values in UTF-16 as well as ASCII; a repeated key gives its first value.
  const std::string bytes = plist({dict({{1, 2}, {3, 4}, {1, 5}}), utf16(u"name"),
                                   utf16(u"\u017b\u00f3\U0001F600"), ascii("raw"), blob("a\0b"s),
                                   ascii("second")});
  const std::optional<BinaryPlist> p = BinaryPlist::open(bytes);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind(p->top()), BinaryPlist::Kind::kDict);
  const std::optional<BinaryPlist::Ref> name = p->value(p->top(), "name");
  ASSERT_TRUE(name);
  // The stored value is four UTF-16 units, the last two a surrogate pair; the result is UTF-8,
  // with the pair joined into one character.
  EXPECT_EQ(p->string(*name), "\u017b\u00f3\U0001F600");
  // The length is spelled out because a plain literal would end at its zero byte.
  EXPECT_EQ(p->data(*p->value(p->top(), "raw")), std::string_view("a\0b", 3));
  // A key has to match whole: "nam" is a prefix of the stored "name" and must not find it.
  EXPECT_EQ(p->value(p->top(), "nam"), std::nullopt);
  EXPECT_EQ(p->data(*name), std::nullopt);    // a string is no data
  EXPECT_EQ(p->value(*name, "x"), std::nullopt);  // nor a dictionary
}

TEST(BinaryPlist, DamagedListsAndObjectsAreRefused) {
  const std::string good = plist({dict({{1, 2}}), ascii("k"), ascii("v")});
  // The undamaged list has to open first; otherwise the refusals below would prove nothing about
  // the one byte each changes.
  ASSERT_TRUE(BinaryPlist::open(good));
  // In this list the objects lie at 8, 11 and 13, the offset table at 15 and the trailer at 27,
  // for 59 bytes in all.
  const std::size_t trailer = good.size() - 32;
  // Each call patches a fresh copy, so faults never add up between cases.
  const auto with = [&](std::size_t at, char byte) {
    std::string b = good;
    b[at] = byte;
    return b;
  };
  // Some numbers behind the cases: 39 bytes is one less than header plus trailer (8 + 32). The
  // list has three objects, so index 3 is the first invalid top, and a count of 4 would need 16
  // table bytes where 12 exist. Position size - 32 - 9 is byte 18, the low byte of the first table
  // entry: 2 points into the header, 40 past the end of the objects at 15.
  struct Case {
    const char* what;
    std::string bytes;
  } refused[] = {
      {"another header", "bplist01" + good.substr(8)},
      {"too short for a trailer", good.substr(0, 39)},
      {"cut in the table", good.substr(0, good.size() - 1)},
      {"offset size 0", with(trailer + 6, 0)},
      {"ref size 9", with(trailer + 7, 9)},
      {"no objects", with(trailer + 15, 0)},
      {"top object past the count", with(trailer + 23, 3)},
      {"the count past the table", with(trailer + 15, 4)},
      {"the table inside the header", with(trailer + 31, 4)},
      {"an offset into the header", with(good.size() - 32 - 9, 2)},
      {"an offset into the table", with(good.size() - 32 - 9, 40)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(BinaryPlist::open(c.bytes));
  }

  // Sound lists whose objects are damaged: the lookup that reads them fails.
  struct Lookup {
    // Here the header, table and trailer are right and object 1 or 2 carries the fault. The length
    // of eight 0xFF bytes is the largest 64-bit number, which would wrap round if simply added to
    // an offset. In the real-number case the bytes after 0x22 would spell a count of 1 if its type
    // were ignored. Literals split as "\x01" "a" keep the letter from being read as another hex
    // digit, and the s suffix keeps zero bytes.
    const char* what;
    std::vector<std::string> objects;
  } damaged[] = {
      {"a value ref past the count", {dict({{1, 7}}), ascii("k")}},
      {"a key that is no string", {dict({{1, 1}}), blob("k")}},
      {"a data length past the objects", {dict({{1, 2}}), ascii("k"), "\x4f\x13"s + std::string(8, '\xff')}},
      {"a count whose integer is cut", {dict({{1, 2}}), ascii("k"), "\x4f\x12\x00"s}},
      {"a count given as a real", {dict({{1, 2}}), ascii("k"), "\x4f\x22\x00\x00\x00\x01" "a"s}},
      {"an unknown marker", {dict({{1, 2}}), ascii("k"), "\x7a"}},
      {"a byte above 7 bits in ASCII", {dict({{1, 2}}), ascii("k"), ascii("caf\xe9")}},
      {"a lone high surrogate", {dict({{1, 2}}), ascii("k"), utf16(u"a\xd83d")}},
      {"a lone low surrogate", {dict({{1, 2}}), ascii("k"), utf16(u"\xde00" "a")}},
  };
  for (const Lookup& c : damaged) {
    SCOPED_TRACE(c.what);
    const std::string bytes = plist(c.objects);
    const std::optional<BinaryPlist> p = BinaryPlist::open(bytes);
    // Opening must succeed, which fixes the contract that object contents are judged at lookup and
    // not by open().
    ASSERT_TRUE(p);
    const std::optional<BinaryPlist::Ref> v = p->value(p->top(), "k");
    // Either refusal passes: value() finds nothing, as for a bad ref or key, or it gives a ref
    // that reads neither as a string nor as data.
    EXPECT_FALSE(v && (p->string(*v) || p->data(*v)));
  }
}

TEST(BinaryPlist, ManyKeysNamingOneLongStringStayCheap) {
  // 60,000 keys that all name one 60,000-byte string: each is compared by
  // its length only, not read 60,000 times over.
  const std::size_t n = 60'000;
  // The 60,000 key refs and 60,000 value refs are all the byte 01, so each names object 1.
  // Comparing contents for each key would touch 3.6 billion bytes; a slow lookup shows only in
  // this test's running time.
  const std::string root = marker(0xD, n) + std::string(2 * n, '\x01');
  const std::string bytes = plist({root, ascii(std::string(n, 'k'))});
  const std::optional<BinaryPlist> p = BinaryPlist::open(bytes);
  ASSERT_TRUE(p);
  // The key sought has 15 characters against 60,000 stored, so length alone rules out every entry.
  EXPECT_EQ(p->value(p->top(), "WebMainResource"), std::nullopt);
}

TEST(WebArchive, TheMainResourceIsReadByItsTypeAndCharset) {
  // Byte 0x9E is a letter in Windows-1250 but a control code in ISO 8859-1, and neither high byte
  // is valid UTF-8 here, so the expected text depends on the charset being honoured.
  const std::string html = "<p>Caf\xe9 \x9e</p>";  // Windows-1250: "Café ž"
  // Expected HTML text ends in a line feed, while plain text comes back as decoded, which also
  // shows the path taken. A charset name that is an unusable string is passed over, but one of the
  // wrong kind refuses the archive. With "ASCII//IGNORE" handed on to iconv the accented letter
  // could vanish; with ISO-8859-1 put before the byte-order mark it would become two characters.
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string> want;
  } cases[] = {
      {"HTML in its named charset",
       archive({field("WebResourceData", blob(html)), field("WebResourceMIMEType", ascii("text/html")),
                field("WebResourceTextEncodingName", ascii("windows-1250"))}),
       "Caf\u00e9 \u017e\n"},
      {"XHTML is HTML",
       archive({field("WebResourceData", blob("<p>x</p>")),
                field("WebResourceMIMEType", ascii("application/xhtml+xml"))}),
       "x\n"},
      {"a charset iconv does not know leaves the page's own detection",
       archive({field("WebResourceData", blob("<p>caf\xc3\xa9</p>")),
                field("WebResourceMIMEType", ascii("text/html")),
                field("WebResourceTextEncodingName", ascii("x-no-such-charset"))}),
       "caf\u00e9\n"},
      {"no iconv options through the name",
       archive({field("WebResourceData", blob("<p>caf\xc3\xa9</p>")),
                field("WebResourceMIMEType", ascii("text/html")),
                field("WebResourceTextEncodingName", ascii("ASCII//IGNORE"))}),
       "caf\u00e9\n"},
      {"a byte-order mark decides over the charset",
       archive({field("WebResourceData", blob("\xef\xbb\xbf<p>caf\xc3\xa9</p>")),
                field("WebResourceMIMEType", ascii("text/html")),
                field("WebResourceTextEncodingName", ascii("ISO-8859-1"))}),
       "caf\u00e9\n"},
      {"plain text with no charset goes to the plain decoder",
       archive({field("WebResourceData", blob("\x8a" "a")),
                field("WebResourceMIMEType", ascii("text/plain"))}),
       "\u0160a"},
      {"plain text in its named charset, zero bytes and all",
       archive({field("WebResourceData", blob(std::string("h\0i\0", 4))),
                field("WebResourceMIMEType", ascii("text/plain")),
                field("WebResourceTextEncodingName", utf16(u"UTF-16LE"))}),
       "hi"},
      {"other text types are plain text",
       archive({field("WebResourceData", blob("p { }")), field("WebResourceMIMEType", ascii("text/css"))}),
       "p { }"},
      {"a PDF main resource", archive({field("WebResourceData", blob("%PDF-1.4")),
                                       field("WebResourceMIMEType", ascii("application/pdf"))}),
       std::nullopt},
      {"no MIME type", archive({field("WebResourceData", blob("<p>x</p>"))}), std::nullopt},
      {"a MIME type that is no string",
       archive({field("WebResourceData", blob("<p>x</p>")), field("WebResourceMIMEType", blob("text/html"))}),
       std::nullopt},
      {"a charset that is no string",
       archive({field("WebResourceData", blob("<p>x</p>")), field("WebResourceMIMEType", ascii("text/html")),
                field("WebResourceTextEncodingName", blob("UTF-8"))}),
       std::nullopt},
      {"data that is a string",
       archive({field("WebResourceData", ascii("<p>x</p>")), field("WebResourceMIMEType", ascii("text/html"))}),
       std::nullopt},
      {"a main resource that is no dictionary", plist({dict({{1, 2}}), ascii("WebMainResource"), blob("x")}),
       std::nullopt},
      {"not a property list", "<p>x</p>", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(webArchiveText(c.bytes), c.want);
  }
}

TEST(WebArchive, PlainTextIsCutLikeAPlainFile) {
  // 8 MiB of text and more: only the first kMaxFileBytes are decoded, and a
  // character the cut splits is dropped.
  std::string body(8'388'607, 'a');
  // The run of 'a' is one byte short of 8 MiB, so 0xC3 is the last byte kept and 0xA9 the first
  // one cut off.
  body += "\xc3\xa9 tail";
  const std::optional<std::string> t = webArchiveText(
      archive({field("WebResourceData", blob(body)), field("WebResourceMIMEType", ascii("text/plain")),
               field("WebResourceTextEncodingName", ascii("UTF-8"))}));
  ASSERT_TRUE(t);
  // Neither a replacement character for the half letter nor any of the tail may appear.
  EXPECT_EQ(*t, std::string(8'388'607, 'a'));
}

// The XML form: a root dictionary whose main resource holds `fields`.
std::string xmlArchive(std::string_view fields) {
  // The fields are pasted in unescaped, so a case can pass markup that is out of place or not
  // well-formed.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://127.0.0.1:9/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict><key>WebMainResource</key><dict>" +
         std::string(fields) + "</dict></dict></plist>\n";
}

TEST(WebArchive, TheXmlFormIsAStrictPropertyList) {
  const std::string html = "<key>WebResourceMIMEType</key><string>text/html</string>";
  // Without its white space the base64 is PHA+eDwvcD4=, which decodes to "<p>x</p>".
  const std::string page = "<key>WebResourceData</key><data>PHA+\n\teDwv cD4=</data>" + html;
  // This form has no prologue, so that a case can put its own document type in front.
  const std::string inPlist =
      "<plist><dict><key>WebMainResource</key><dict>" + page + "</dict></dict></plist>";
  std::string deep = "<key>x</key>";
  // The arrays are balanced and have a key, so the depth is the only thing wrong with them.
  for (int i = 0; i < 600; ++i) deep += "<array>";
  for (int i = 0; i < 600; ++i) deep += "</array>";
  struct Case {
    // Many faults come after a complete `page`, so a reader that stopped at the fields it needs
    // would wrongly accept them. The cut of 9 bytes removes exactly "</plist>" and its line feed.
    // The declared entity is never used, yet its declaration alone refuses the document, while an
    // element declaration is let through. "text&#47;plain" becomes "text/plain", and standing
    // first it beats the HTML type in `page`.
    const char* what;
    std::string bytes;
    std::optional<std::string> want;
  } cases[] = {
      {"base64 across white space; the external DTD is never read", xmlArchive(page), "x\n"},
      {"other keys, arrays and scalars around the fields",
       xmlArchive("<key>WebResourceURL</key><string>http://x/</string><key>n</key>"
                  "<array><integer>1</integer><true/><dict/></array>" + page),
       "x\n"},
      {"the first of repeated keys counts, with entities in a string",
       xmlArchive("<key>WebResourceMIMEType</key><string>text&#47;plain</string>" + page),
       "<p>x</p>"},
      {"a charset that is a string", xmlArchive(page + "<key>WebResourceTextEncodingName</key>"
                                                "<string>UTF-8</string>"),
       "x\n"},
      {"a charset that is no string",
       xmlArchive(page + "<key>WebResourceTextEncodingName</key><integer>4</integer>"), std::nullopt},
      {"data that is a string", xmlArchive("<key>WebResourceData</key><string>PHA+eDwvcD4=</string>" + html),
       std::nullopt},
      {"data that is not base64", xmlArchive("<key>WebResourceData</key><data>PHA+eDwvcD4</data>" + html),
       std::nullopt},
      {"a key with no value", xmlArchive(page + "<key>alone</key>"), std::nullopt},
      {"a value with no key", xmlArchive(page + "<string>stray</string>"), std::nullopt},
      {"a key inside an array", xmlArchive(page + "<key>a</key><array><key>b</key></array>"),
       std::nullopt},
      {"an element inside a string", xmlArchive(page + "<key>a</key><string><b/></string>"),
       std::nullopt},
      {"an unknown element", xmlArchive(page + "<key>a</key><color/>"), std::nullopt},
      {"text between elements", xmlArchive("words" + page), std::nullopt},
      {"nesting beyond the limit", xmlArchive(page + deep), std::nullopt},
      {"two values in plist", "<plist><dict/><dict/></plist>", std::nullopt},
      {"a main resource that is a string",
       "<plist><dict><key>WebMainResource</key><string>x</string></dict></plist>", std::nullopt},
      {"cut after the fields", xmlArchive(page).substr(0, xmlArchive(page).size() - 9),
       std::nullopt},
      {"not well-formed after the fields", xmlArchive(page + "<key>a</key><string>b</strong>"),
       std::nullopt},
      {"an internal DTD subset", "<!DOCTYPE plist [<!ELEMENT plist ANY>]>" + inPlist, "x\n"},
      {"an entity the document declares", "<!DOCTYPE plist [<!ENTITY a \"aaaa\">]>" + inPlist,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(webArchiveText(c.bytes), c.want);
  }
}

}  // namespace
}  // namespace kelvo::app::AttachedFiles
