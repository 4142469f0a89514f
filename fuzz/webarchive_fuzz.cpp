// webarchive_fuzz.cpp: the binary property list reader and web archive text
// in either property list form (binary or XML).
//
// Properties, for any bytes:
//  - opening, looking up and reading never crash or hang;
//  - a data object's bytes lie inside the input; a string object is valid
//    UTF-8; a looked-up value is a ref the list holds, and one it does not
//    hold has no kind;
//  - web archive text is valid UTF-8.
#include <cstdint>

#include "app/coordinator/attachments/binary_plist.h"
#include "app/coordinator/attachments/document_text.h"
#include "app/coordinator/attachments/plain_text.h"
#include "fuzz/fuzz_support.h"

using namespace kelvo::app::AttachedFiles;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = kelvo::fuzz::as_text(data, size);
  if (const std::optional<BinaryPlist> plist = BinaryPlist::open(bytes)) {
    FUZZ_CHECK(plist->top() < plist->size());
    for (BinaryPlist::Ref r = 0; r < plist->size() && r < 64; ++r) {
      if (!plist->kind(r)) continue;
      if (const std::optional<std::string_view> d = plist->data(r)) {
        FUZZ_CHECK(d->data() >= bytes.data() && d->data() + d->size() <= bytes.data() + bytes.size());
      }
      if (const std::optional<std::string> s = plist->string(r)) FUZZ_CHECK(validUtf8(*s));
      for (const char* key : {"WebMainResource", "WebResourceData", "WebResourceMIMEType"}) {
        if (const std::optional<BinaryPlist::Ref> v = plist->value(r, key)) {
          FUZZ_CHECK(*v < plist->size());
        }
      }
    }
    FUZZ_CHECK(!plist->kind(plist->size()));
  }
  if (const std::optional<std::string> text = webArchiveText(bytes)) FUZZ_CHECK(validUtf8(*text));
  return 0;
}
