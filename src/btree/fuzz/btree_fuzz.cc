// libFuzzer target over whole small database files: the input is written as a database file,
// then every tree among the first pages is walked, read, checked and written to. Whatever the
// bytes, the layer must answer codes: no crash, no hang, no read outside a page.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "os/mem.h"
#include "os/vfs.h"

// Runs the B-tree layer on arbitrary bytes stored as a database file. LLVMFuzzerTestOneInput
// rewrites one scratch file per input, opens it, and calls walk on five root pages, first in a
// read transaction and then in a write transaction that is rolled back. The scratch path is chosen
// once per process and reused. Error codes from the layer merely end the step at hand, so a
// failure shows itself as a crash, a hang or a sanitizer report.
static std::string scratchFile() {
  static std::string path;
  if (path.empty()) {
    const char* base = std::getenv("TAVREL_TEST_TMP");
    if (base != nullptr && *base) mkdir(base, 0755);  // may not exist yet
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tavrel_fuzz_XXXXXX";
    // mkstemp writes the chosen name into its argument, so it needs a writable buffer that ends in
    // a zero byte.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back(0);
    int fd = mkstemp(name.data());
    if (fd >= 0) close(fd);
    path = name.data();
    // Registered after path was constructed, so the handler runs before path is destroyed at exit.
    std::atexit([] {
      std::remove(path.c_str());
      std::remove((path + "-journal").c_str());
    });
  }
  return path;
}

static void walk(Btree* bt, Pgno root, bool write) {
  // The cursor's size is known only at run time, so it lives in a zeroed byte buffer.
  std::vector<std::uint8_t> mem(static_cast<std::size_t>(tavrel3BtreeCursorSize()), 0);
  auto* cur = reinterpret_cast<BtreeCursor*>(mem.data());
  if (tavrel3BtreeCursor(bt, root, write, nullptr, cur) != TAVREL_OK) return;
  int empty = 0, done = 0, steps = 0;
  if (tavrel3BtreeFirst(cur, &empty) == TAVREL_OK) {
    done = empty;
    // The step limit ends the walk even if damaged links lead back to pages already visited.
    while (!done && steps++ < 2000) {
      std::uint32_t size = 0;
      tavrel3BtreeDataSize(cur, &size);
      // The size comes from the file and may be huge, so at most 70000 bytes are requested.
      std::vector<std::uint8_t> buf(size > 70000 ? 70000 : size);
      (void)tavrel3BtreeData(cur, 0, static_cast<std::uint32_t>(buf.size()), buf.data());
      if (tavrel3BtreeNext(cur, &done) != TAVREL_OK) break;
    }
  }
  if (write && (tavrel3BtreeFlags(cur) & 1)) {
    std::uint8_t data[1500] = {};
    for (int i = 0; i < 30; i++) {
      // Payload sizes jump about, for example 1477 bytes at i = 7 and 188 at i = 8, so small and
      // large cells mix.
      if (tavrel3BtreeInsert(cur, nullptr, i * 7, data, (i * 211) % 1500, 0, 0) != TAVREL_OK) break;
      int res;
      if (tavrel3BtreeMoveto(cur, nullptr, i * 3, 0, &res) != TAVREL_OK) break;
      // A delete follows only an exact match: at i = 7 the key sought is 21, which was inserted at
      // i = 3.
      if (res == 0 && tavrel3BtreeDelete(cur) != TAVREL_OK) break;
    }
  }
  tavrel3BtreeCloseCursor(cur);
}

// TAVREL_FUZZ_SEEDS=dir writes a few sound databases there to start a corpus from.
static void makeSeeds(const char* dir) {
  // Kind 0 is plain, kind 1 has some large rows and kind 2 turns auto-vacuum on.
  for (int kind = 0; kind < 3; kind++) {
    std::string path = std::string(dir) + "/seed" + std::to_string(kind) + ".db";
    std::remove(path.c_str());
    Btree* bt = nullptr;
    if (tavrel3BtreeFactory(nullptr, tavrel3_vfs_find(nullptr), path.c_str(), 0, 50,
                            TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE | TAVREL_OPEN_MAIN_DB,
                            &bt) != TAVREL_OK) {
      continue;
    }
    tavrel3BtreeSetPageSize(bt, 512, 0);
    tavrel3BtreeSetAutoVacuum(bt, kind == 2);
    tavrel3BtreeBeginTrans(bt, 1);
    Pgno table, index;
    tavrel3BtreeCreateTable(bt, &table, BTREE_INTKEY | BTREE_LEAFDATA);
    tavrel3BtreeCreateTable(bt, &index, BTREE_ZERODATA);
    std::vector<std::uint8_t> mem(static_cast<std::size_t>(tavrel3BtreeCursorSize()), 0);
    auto* cur = reinterpret_cast<BtreeCursor*>(mem.data());
    tavrel3BtreeCursor(bt, table, 1, nullptr, cur);
    std::uint8_t data[900];
    for (int i = 0; i < 40; i++) {
      std::memset(data, i, sizeof(data));
      // In kind 1 every fifth row has 900 bytes, more than a whole 512-byte page.
      tavrel3BtreeInsert(cur, nullptr, i, data, kind == 1 && i % 5 == 0 ? 900 : 40, 0, 0);
    }
    tavrel3BtreeCloseCursor(cur);
    tavrel3BtreeCommit(bt);
    tavrel3BtreeClose(bt);
  }
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("TAVREL_FUZZ_SEEDS")) makeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 20) return 0;
  std::string path = scratchFile();
  // A journal left by the previous input could otherwise be applied to the new file.
  std::remove((path + "-journal").c_str());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  Btree* bt = nullptr;
  if (tavrel3BtreeFactory(nullptr, tavrel3_vfs_find(nullptr), path.c_str(), 0, 50,
                          TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE | TAVREL_OPEN_MAIN_DB,
                          &bt) != TAVREL_OK) {
    return 0;
  }
  // These pages are taken as roots whether or not a tree starts there.
  const Pgno roots[] = {1, 2, 3, 4, 5};
  if (tavrel3BtreeBeginTrans(bt, 0) == TAVREL_OK) {
    int errors = 0;
    char* msg = nullptr;
    (void)tavrel3BtreeIntegrityCheck(bt, roots, 5, 100, &errors, &msg);
    tavrel3Free(msg);
    for (Pgno r : roots) walk(bt, r, false);
    (void)tavrel3BtreeCommit(bt);
  }
  if (tavrel3BtreeBeginTrans(bt, 1) == TAVREL_OK) {
    for (Pgno r : roots) walk(bt, r, true);
    std::uint32_t v;
    (void)tavrel3BtreeGetMeta(bt, 4, &v);
    (void)tavrel3BtreeRollback(bt);
  }
  tavrel3BtreeClose(bt);
  return 0;
}
