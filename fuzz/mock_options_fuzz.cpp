// mock_options_fuzz.cpp: the mock engine's options reader.
//
// Input: the options text as given to --mock-options or a load's
// mock_options. Reading never fails; the clamps it promises hold for any
// text.
#include <cstdint>

#include "engine/mock/mock_options.h"
#include "engine/protocol/json/json.h"
#include "fuzz/fuzz_support.h"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const mock::MockOptions o = mock::read_mock_options(fuzz::as_text(data, size));
  FUZZ_CHECK(o.feed_rows >= 1);
  FUZZ_CHECK(o.seed != 0);
  FUZZ_CHECK(o.checkpoint_bytes >= 1);
  // The parsed-value entry point reads the same options.
  const mock::MockOptions same = mock::read_mock_options(json::parse_or_null(fuzz::as_text(data, size)));
  FUZZ_CHECK(same.context == o.context && same.max_sequences == o.max_sequences &&
             same.reply == o.reply && same.seed == o.seed);
  return 0;
}
