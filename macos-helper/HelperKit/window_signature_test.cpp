/*
 * Pins the signature hash to fixed hexadecimal values, so a change to its constants, byte order or
 * separator fails here, and checks by table where an address is cut.
 */
#include "macos-helper/HelperKit/window_signature.h"

#include <gtest/gtest.h>

namespace kelvo::helper {
namespace {

TEST(WindowSignature, FnvSeparatesTexts) {
  Fnv none;
  EXPECT_EQ(none.hex(), "cbf29ce484222325");

  // Adding an empty text still hashes the separator, so the result differs from a hash with
  // nothing added.
  Fnv empty;
  empty.add("");
  EXPECT_EQ(empty.hex(), "af63d24c8601db8e");

  Fnv abc;
  abc.add("abc");
  EXPECT_EQ(abc.hex(), "fc17c483ee0763bc");

  Fnv split;
  split.add("ab");
  split.add("c");
  EXPECT_EQ(split.hex(), "ab11b2f87ef04a1");  // 15 digits: no leading zero
  EXPECT_EQ(split.value, 0x0ab11b2f87ef04a1ULL);
}

TEST(WindowSignature, WithoutQueryTable) {
  struct Case {
    const char* url;
    const char* kept;
  };
  // The cut is at whichever mark comes first, so a "?" inside a fragment has no effect, and %20 in
  // the path stays encoded.
  const Case cases[] = {
      {"https://user@mail.example:8443/a/b%20c;p?folder=3&x=%2F#top", "https://user@mail.example:8443/a/b%20c;p"},
      {"https://mail.example/inbox", "https://mail.example/inbox"},
      {"https://mail.example/?", "https://mail.example/"},
      {"https://mail.example/#frag?not-a-query", "https://mail.example/"},
      {"file:///Users/ada/Report.pdf?page=2", "file:///Users/ada/Report.pdf"},
      {"/relative/path?q", "/relative/path"},
      {"not an address?x#y", "not an address"},  // spaces: no address, cut at "?"
      {"weird text#a?b", "weird text"},
      {"no marks at all", "no marks at all"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(withoutQuery(c.url), c.kept);
  }
}

}  // namespace
}  // namespace kelvo::helper
