// libFuzzer target: damaged database files opened and used (built by `make fuzz`).
// Run: build-fuzz/tools/fuzz/dbfile_fuzz CORPUS_COPY test/unit/fuzz/dbfile; keep crashing
// inputs in test/unit/fuzz/dbfile. TAVREL_FUZZ_SEEDS=dir writes the sound seed databases there.
#include "dbfile_fuzz_one.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("TAVREL_FUZZ_SEEDS")) {
    for (int kind = 0; kind < 3; kind++) {
      std::string path = std::string(dir) + "/seed-" + std::to_string(kind) + ".db";
      if (!tavrelFuzzDbFileSeed(path.c_str(), kind)) std::abort();
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrelFuzzDbFileOne(data, size);
  return 0;
}
