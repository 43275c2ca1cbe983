// libFuzzer target: random bytes through the tokenizer and the parser (built by `make fuzz`).
// Run: build-fuzz/src/parse/parse_fuzz -dict=tools/fuzz/sql.dict CORPUS_COPY; keep crashing inputs in
// test/unit/parse/corpus, where the unit tests replay them.
#include "parse_fuzz_one.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrelFuzzParseOne(data, size);
  return 0;
}
