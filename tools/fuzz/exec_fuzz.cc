// libFuzzer target: SQL statements run to their end on a small prepared in-memory database
// (built by `make fuzz`). Run: build-fuzz/tools/fuzz/exec_fuzz -dict=tools/fuzz/exec.dict
// CORPUS_COPY test/unit/fuzz/exec; keep crashing inputs in test/unit/fuzz/exec.
#include "exec_fuzz_one.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrelFuzzExecOne(data, size);
  return 0;
}
