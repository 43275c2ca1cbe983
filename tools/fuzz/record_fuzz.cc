// libFuzzer target: records decoded, re-encoded and compared over arbitrary bytes (built by
// `make fuzz`). Run: build-fuzz/tools/fuzz/record_fuzz CORPUS_COPY test/unit/fuzz/record; keep
// crashing inputs in test/unit/fuzz/record.
#include "record_fuzz_one.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrelFuzzRecordOne(data, size);
  return 0;
}
