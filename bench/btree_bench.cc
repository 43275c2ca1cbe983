// B-tree speed beside a mature B-tree (LMDB, loaded at run time from liblmdb.so.0 when it is
// installed): inserts of 8-byte keys with 100-byte values in one transaction (ascending and
// random order), random point lookups on a cached file, and a full scan.
// TAVREL_BENCH_ROWS sets the row count (default 1,000,000). LMDB's header is not needed: the
// few types and constants used are declared here from its stable C interface, so the program
// builds on machines without the library and skips its half there.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "btree/btree_int.h"
#include "os/vfs.h"

namespace {

// Times the same work on two B-trees, where OurDb and LmdbDb open and close a file and a fill
// function loads the shared key sequence into it. Insert runs build a fresh file inside the timed
// loop. Lookup and scan runs share one file per library, filled on first use and then read under
// one long-lived read transaction. The LMDB half calls through a table of function pointers, so
// lmdb().loaded must be checked before an LmdbDb is opened.
struct MDB_env;
struct MDB_txn;
struct MDB_cursor;
typedef unsigned int MDB_dbi;
// Passed by pointer to the library, so field order and sizes must match its C struct.
struct MDB_val {
  std::size_t mv_size;
  void* mv_data;
};
constexpr unsigned MDB_NOSUBDIR = 0x4000;
constexpr unsigned MDB_NOSYNC = 0x10000;
constexpr unsigned MDB_RDONLY = 0x20000;
// Shares its value with MDB_RDONLY without a clash: this one is a flag for put, the other for
// opening an environment or transaction.
constexpr unsigned MDB_APPEND = 0x20000;
constexpr int MDB_FIRST = 0;
constexpr int MDB_NEXT = 8;

// Unset, non-numeric, zero and negative settings all end at the default.
int rowCount() {
  const char* s = std::getenv("TAVREL_BENCH_ROWS");
  int n = s ? std::atoi(s) : 0;
  return n > 0 ? n : 1000000;
}

std::string scratchDir() {
  static std::string dir;
  if (dir.empty()) {
    char tmpl[] = "/tmp/tavrel_bench_XXXXXX";
    dir = mkdtemp(tmpl);
    // Registered after dir is constructed, so at exit it runs before dir is destroyed. A new
    // scratch file must be added to the list, since rmdir removes only an empty directory.
    std::atexit([] {
      for (const char* f : {"ours_insert.db", "ours_insert.db-journal", "ours_read.db",
                            "ours_read.db-journal", "lmdb_insert.mdb", "lmdb_insert.mdb-lock",
                            "lmdb_read.mdb", "lmdb_read.mdb-lock"}) {
        std::remove((dir + "/" + f).c_str());
      }
      rmdir(dir.c_str());
    });
  }
  return dir;
}

// Builds each order once and returns a reference to the static vector. Keys run from 1 to
// rowCount(), and the fixed seed gives both libraries the same shuffle.
const std::vector<std::uint64_t>& keysInOrder(bool random) {
  static std::vector<std::uint64_t> seq, rnd;
  std::vector<std::uint64_t>& v = random ? rnd : seq;
  if (v.empty()) {
    v.resize(static_cast<std::size_t>(rowCount()));
    std::iota(v.begin(), v.end(), 1);
    if (random) std::shuffle(v.begin(), v.end(), std::mt19937_64(42));
  }
  return v;
}

// Bytes follow from the key modulo 256: key 1 gives 31 up to 130, and key 9 starts at 23 because
// 279 wraps.
void valueFor(std::uint64_t key, std::uint8_t* out) {
  for (int i = 0; i < 100; i++) out[i] = static_cast<std::uint8_t>(key * 31 + i);
}

// ---- Our B-tree: a table tree keyed by the 8-byte rowid ---------------------------------

struct OurDb {
  Btree* bt = nullptr;
  Pgno root = 0;
  // Raw storage for a cursor whose size is known only at run time; it must not be resized while a
  // cursor is open in it.
  std::vector<std::uint8_t> curMem;
  BtreeCursor* cur() { return reinterpret_cast<BtreeCursor*>(curMem.data()); }
  bool open(const std::string& path, bool fresh) {
    if (fresh) {
      unlink(path.c_str());
      unlink((path + "-journal").c_str());
    }
    if (tavrel3BtreeFactory(nullptr, tavrel3_vfs_find(nullptr), path.c_str(), 0, 200000,
                            TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE | TAVREL_OPEN_MAIN_DB,
                            &bt) != TAVREL_OK) {
      return false;
    }
    tavrel3BtreeSetPageSize(bt, 4096, 0);
    curMem.assign(static_cast<std::size_t>(tavrel3BtreeCursorSize()), 0);
    return true;
  }
  void close() {
    tavrel3BtreeCloseCursor(cur());
    tavrel3BtreeClose(bt);
    bt = nullptr;
  }
};

// Leaves the new table's root page in db.root, which cachedOurs needs to open its read cursor.
bool fillOurs(OurDb& db, bool random) {
  if (tavrel3BtreeBeginTrans(db.bt, 1) != TAVREL_OK) return false;
  if (tavrel3BtreeCreateTable(db.bt, &db.root, BTREE_INTKEY | BTREE_LEAFDATA) != TAVREL_OK) return false;
  std::memset(db.curMem.data(), 0, db.curMem.size());
  if (tavrel3BtreeCursor(db.bt, db.root, 1, nullptr, db.cur()) != TAVREL_OK) return false;
  std::uint8_t value[100];
  for (std::uint64_t k : keysInOrder(random)) {
    valueFor(k, value);
    // The final argument is 1 only for ascending keys, like MDB_APPEND in fillLmdb.
    if (tavrel3BtreeInsert(db.cur(), nullptr, static_cast<std::int64_t>(k), value, 100, 0, !random) != TAVREL_OK) {
      return false;
    }
  }
  tavrel3BtreeCloseCursor(db.cur());
  return tavrel3BtreeCommit(db.bt) == TAVREL_OK;
}

void BM_TavrelInsert(benchmark::State& state) {
  bool random = state.range(0) != 0;
  // Opening, filling, committing and closing all count towards the time.
  for (auto _ : state) {
    OurDb db;
    if (!db.open(scratchDir() + "/ours_insert.db", true) || !fillOurs(db, random)) {
      state.SkipWithError("insert failed");
      return;
    }
    db.close();
  }
  state.SetItemsProcessed(state.iterations() * rowCount());
}

// The cached file for lookups and scans, filled once.
OurDb& cachedOurs() {
  static OurDb db;
  if (db.bt == nullptr) {
    if (!db.open(scratchDir() + "/ours_read.db", true) || !fillOurs(db, true)) std::abort();
    // This transaction and the cursor opened below stay open, so lookup and scan runs reuse them
    // without setup cost.
    tavrel3BtreeBeginTrans(db.bt, 0);
    // The write cursor of fillOurs lived in this same buffer, so it is cleared before another
    // cursor is opened there.
    std::memset(db.curMem.data(), 0, db.curMem.size());
    tavrel3BtreeCursor(db.bt, db.root, 0, nullptr, db.cur());
  }
  return db;
}

void BM_TavrelLookup(benchmark::State& state) {
  OurDb& db = cachedOurs();
  const auto& keys = keysInOrder(true);
  // Seeded as in BM_LmdbLookup, so both libraries look up the same keys in the same order.
  std::mt19937 rng(7);
  std::uint64_t sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < rowCount(); i++) {
      std::uint64_t k = keys[rng() % keys.size()];
      int res;
      // Each probe is a stored key, so a nonzero res, a cursor not on an exact match, is a
      // failure.
      if (tavrel3BtreeMovetoUnpacked(db.cur(), nullptr, static_cast<std::int64_t>(k), 0, &res) != TAVREL_OK || res != 0) {
        state.SkipWithError("lookup failed");
        return;
      }
      int avail;
      const auto* p = static_cast<const std::uint8_t*>(tavrel3BtreeDataFetch(db.cur(), &avail));
      // Reading a byte makes touching the value part of the cost, and sum keeps the read from
      // being optimized away.
      sum += p[avail - 1];
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * rowCount());
}

void BM_TavrelScan(benchmark::State& state) {
  OurDb& db = cachedOurs();
  std::uint64_t sum = 0;
  std::int64_t rows = 0;
  for (auto _ : state) {
    int empty, done;
    tavrel3BtreeFirst(db.cur(), &empty);
    // On an empty tree the loop is skipped, so nothing is fetched from a cursor without a row.
    done = empty;
    while (!done) {
      int avail;
      const auto* p = static_cast<const std::uint8_t*>(tavrel3BtreeDataFetch(db.cur(), &avail));
      sum += p[0];
      rows++;
      tavrel3BtreeNext(db.cur(), &done);
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(rows);
}

// ---- LMDB, loaded at run time --------------------------------------------------------------

struct Lmdb {
  bool loaded = false;
  // Signatures must match the library's own, because dlsym returns untyped addresses the compiler
  // cannot check.
  int (*env_create)(MDB_env** env);
  int (*env_set_mapsize)(MDB_env* env, std::size_t size);
  int (*env_open)(MDB_env* env, const char* path, unsigned flags, unsigned mode);
  void (*env_close)(MDB_env* env);
  int (*txn_begin)(MDB_env* env, MDB_txn* parent, unsigned flags, MDB_txn** txn);
  int (*txn_commit)(MDB_txn* txn);
  void (*txn_abort)(MDB_txn* txn);
  int (*dbi_open)(MDB_txn* txn, const char* name, unsigned flags, MDB_dbi* dbi);
  int (*put)(MDB_txn* txn, MDB_dbi dbi, MDB_val* key, MDB_val* data, unsigned flags);
  int (*get)(MDB_txn* txn, MDB_dbi dbi, MDB_val* key, MDB_val* data);
  int (*cursor_open)(MDB_txn* txn, MDB_dbi dbi, MDB_cursor** cursor);
  int (*cursor_get)(MDB_cursor* cursor, MDB_val* key, MDB_val* data, int op);
  void (*cursor_close)(MDB_cursor* cursor);
};

const Lmdb& lmdb() {
  static Lmdb l;
  static bool tried = false;
  // One attempt per process: a failed load is remembered and returned with loaded still false.
  if (tried) return l;
  tried = true;
  void* h = dlopen("liblmdb.so.0", RTLD_NOW);
  if (h == nullptr) return l;
// The return inside the macro leaves lmdb() itself, so one missing symbol ends the load before
// loaded is set.
#define LMDB_SYM(field, name)                                                   \
  l.field = reinterpret_cast<decltype(l.field)>(dlsym(h, name));                \
  if (l.field == nullptr) return l;
  LMDB_SYM(env_create, "mdb_env_create")
  LMDB_SYM(env_set_mapsize, "mdb_env_set_mapsize")
  LMDB_SYM(env_open, "mdb_env_open")
  LMDB_SYM(env_close, "mdb_env_close")
  LMDB_SYM(txn_begin, "mdb_txn_begin")
  LMDB_SYM(txn_commit, "mdb_txn_commit")
  LMDB_SYM(txn_abort, "mdb_txn_abort")
  LMDB_SYM(dbi_open, "mdb_dbi_open")
  LMDB_SYM(put, "mdb_put")
  LMDB_SYM(get, "mdb_get")
  LMDB_SYM(cursor_open, "mdb_cursor_open")
  LMDB_SYM(cursor_get, "mdb_cursor_get")
  LMDB_SYM(cursor_close, "mdb_cursor_close")
#undef LMDB_SYM
  l.loaded = true;
  return l;
}

struct LmdbDb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  bool open(const std::string& path, bool fresh) {
    const Lmdb& l = lmdb();
    if (fresh) {
      unlink(path.c_str());
      unlink((path + "-lock").c_str());
    }
    if (l.env_create(&env) != 0) return false;
    // The map size caps the database. The default 1,000,000 rows hold about 108 MB of keys and
    // values, well under 4 GiB; once the map is full, put fails. The ull suffix keeps the shift
    // from overflowing int.
    l.env_set_mapsize(env, 4ull << 30);
    // NOSYNC: the commit is not flushed, like ours on a cached run it measures the tree.
    return l.env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOSYNC, 0644) == 0;
  }
  void close() {
    lmdb().env_close(env);
    env = nullptr;
  }
};

// LMDB compares keys byte by byte, so the high byte must come first for byte order to equal
// numeric order. Key 258 becomes six zeros, 1, 2; with the low byte first, 256 would sort before
// 1.
void bigEndian(std::uint64_t k, std::uint8_t* out) {
  for (int i = 7; i >= 0; i--) {
    out[i] = static_cast<std::uint8_t>(k);
    k >>= 8;
  }
}

bool fillLmdb(LmdbDb& db, bool random) {
  const Lmdb& l = lmdb();
  MDB_txn* txn;
  if (l.txn_begin(db.env, nullptr, 0, &txn) != 0) return false;
  // A null name selects the unnamed main database. The handle outlives the commit, so cachedLmdb's
  // read transaction can use it.
  if (l.dbi_open(txn, nullptr, 0, &db.dbi) != 0) return false;
  std::uint8_t key[8], value[100];
  for (std::uint64_t k : keysInOrder(random)) {
    bigEndian(k, key);
    valueFor(k, value);
    MDB_val kv{8, key}, vv{100, value};
    // MDB_APPEND adds at the end without searching and fails on a key that is not above the last,
    // so random order cannot use it.
    if (l.put(txn, db.dbi, &kv, &vv, random ? 0 : MDB_APPEND) != 0) return false;
  }
  return l.txn_commit(txn) == 0;
}

void BM_LmdbInsert(benchmark::State& state) {
  if (!lmdb().loaded) {
    state.SkipWithError("liblmdb.so.0 not installed");
    return;
  }
  bool random = state.range(0) != 0;
  for (auto _ : state) {
    LmdbDb db;
    if (!db.open(scratchDir() + "/lmdb_insert.mdb", true) || !fillLmdb(db, random)) {
      state.SkipWithError("insert failed");
      return;
    }
    db.close();
  }
  state.SetItemsProcessed(state.iterations() * rowCount());
}

struct LmdbReader {
  LmdbDb db;
  // Null until the file is filled, then held open: values returned by get point into the map and
  // are valid only during the transaction.
  MDB_txn* txn = nullptr;
};

LmdbReader& cachedLmdb() {
  static LmdbReader r;
  if (r.txn == nullptr) {
    if (!r.db.open(scratchDir() + "/lmdb_read.mdb", true) || !fillLmdb(r.db, true)) std::abort();
    lmdb().txn_begin(r.db.env, nullptr, MDB_RDONLY, &r.txn);
  }
  return r;
}

void BM_LmdbLookup(benchmark::State& state) {
  if (!lmdb().loaded) {
    state.SkipWithError("liblmdb.so.0 not installed");
    return;
  }
  LmdbReader& r = cachedLmdb();
  const auto& keys = keysInOrder(true);
  std::mt19937 rng(7);
  std::uint64_t sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < rowCount(); i++) {
      std::uint8_t key[8];
      bigEndian(keys[rng() % keys.size()], key);
      MDB_val kv{8, key}, vv;
      if (lmdb().get(r.txn, r.db.dbi, &kv, &vv) != 0) {
        state.SkipWithError("lookup failed");
        return;
      }
      sum += static_cast<const std::uint8_t*>(vv.mv_data)[vv.mv_size - 1];
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * rowCount());
}

void BM_LmdbScan(benchmark::State& state) {
  if (!lmdb().loaded) {
    state.SkipWithError("liblmdb.so.0 not installed");
    return;
  }
  LmdbReader& r = cachedLmdb();
  std::uint64_t sum = 0;
  std::int64_t rows = 0;
  for (auto _ : state) {
    // Each pass opens and closes its own cursor, while BM_TavrelScan reuses one.
    MDB_cursor* c;
    lmdb().cursor_open(r.txn, r.db.dbi, &c);
    MDB_val kv, vv;
    int rc = lmdb().cursor_get(c, &kv, &vv, MDB_FIRST);
    // Stepping past the last row gives a nonzero not-found code, which ends the loop; an empty
    // database gives it at once.
    while (rc == 0) {
      sum += static_cast<const std::uint8_t*>(vv.mv_data)[0];
      rows++;
      rc = lmdb().cursor_get(c, &kv, &vv, MDB_NEXT);
    }
    lmdb().cursor_close(c);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(rows);
}

}  // namespace

// Arg 0 is ascending order, Arg 1 random. A single iteration already inserts rowCount() rows.
BENCHMARK(BM_TavrelInsert)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LmdbInsert)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TavrelLookup)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LmdbLookup)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TavrelScan)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LmdbScan)->Iterations(3)->Unit(benchmark::kMillisecond);
