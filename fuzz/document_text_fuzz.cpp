// document_text_fuzz.cpp: the readers that take raw bytes: HTML (libxml2),
// RTF (our own), the plain-text decoder and the reader choice as a whole.
//
// The first byte picks the reader, the rest is its input. Properties, for any
// bytes:
//  - nothing crashes or hangs;
//  - the HTML and RTF readers' and the decoder's text is valid UTF-8;
//  - a text result of the reader choice is never empty (blank text is the
//    reason "empty", not a text).
#include <cstdint>
#include <variant>

#include "app/coordinator/attachments/attached_files.h"
#include "app/coordinator/attachments/document_text.h"
#include "app/coordinator/attachments/plain_text.h"
#include "fuzz/fuzz_support.h"

using namespace kelvo::app::AttachedFiles;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in = kelvo::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      if (const std::optional<std::string> t = htmlText(in)) FUZZ_CHECK(validUtf8(*t));
      break;
    case 1:
      if (const std::optional<std::string> t = rtfText(in)) FUZZ_CHECK(validUtf8(*t));
      break;
    case 2:
      if (const std::optional<std::string> t = plainText(in, data[0] & 0x80)) {
        FUZZ_CHECK(validUtf8(*t));
      }
      break;
    default: {
      static const char* const kNames[] = {"a.txt", "a.rtf", "a.html", "a.docx", "a.odt", "a.xlsx"};
      const TextResult r = textResult(in, kNames[(data[0] >> 2) % 6]);
      if (const std::string* t = std::get_if<std::string>(&r)) {
        FUZZ_CHECK(!t->empty());
      }
      break;
    }
  }
  return 0;
}
