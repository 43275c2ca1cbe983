// Programs built by hand over real database files: rows written by MakeRecord/Insert and read
// back by Column, seeks, indexes, rowids at the top of the range, temporary tables and the
// sorter, rowid sets, transactions, savepoints and the statement journal.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "main/connection.h"
#include "main/statement.h"
#include "main/tavrel3.h"
#include "os/mem.h"
#include "os/vfs.h"
#include "parse/schema.h"
#include "support/fault_vfs.h"
#include "support/temp_dir.h"
#include "vdbe/vdbe.h"
#include "vdbe/vdbe_cursor.h"

namespace {

// A value as a test sees it: type letter and text ("i:5", "r:1.5", "t:abc", "b:<hex>", "n").
std::string show(tavrel3_stmt* s, int col) {
  switch (tavrel3_column_type(s, col)) {
    case TAVREL_INTEGER: return "i:" + std::to_string(tavrel3_column_int64(s, col));
    case TAVREL_FLOAT: {
      char buf[64];
      std::snprintf(buf, sizeof(buf), "r:%g", tavrel3_column_double(s, col));
      return buf;
    }
    case TAVREL_TEXT:
      return "t:" + std::string(reinterpret_cast<const char*>(tavrel3_column_text(s, col)),
                                static_cast<std::size_t>(tavrel3_column_bytes(s, col)));
    case TAVREL_BLOB: {
      const auto* b = static_cast<const unsigned char*>(tavrel3_column_blob(s, col));
      int n = tavrel3_column_bytes(s, col);
      std::string out = "b:";
      char hex[3];
      for (int i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof(hex), "%02x", b[i]);
        out += hex;
      }
      return out;
    }
    default: return "n";
  }
}

using Rows = std::vector<std::vector<std::string>>;

class DataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TAVREL_OK, tavrel3_open(":memory:", &db));
    path = dir.file("test.db");
    openFile();
  }
  void TearDown() override {
    while (db->statements != nullptr) tavrel3_finalize(db->statements);
    EXPECT_EQ(TAVREL_OK, tavrel3_close(db));  // closes the B-trees too
  }
  // Replaces the connection's main database by the test file. A faulty VFS may fail the open
  // itself: the database then has no B-tree.
  void openFile(Vfs* vfs = nullptr) {
    closeFile();
    int rc = tavrel3BtreeFactory(db, vfs ? vfs : tavrel3_vfs_find(nullptr), path.c_str(), 0,
                                 100,
                                 TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE | TAVREL_OPEN_MAIN_DB,
                                 &bt);
    if (vfs == nullptr) ASSERT_EQ(TAVREL_OK, rc);
    if (rc != TAVREL_OK) bt = nullptr;
    ASSERT_EQ(TAVREL_OK, tavrel3SchemaSetMainBtree(db, bt));
  }
  void closeFile() {
    AttachedDb* main = &db->databases[0];
    if (main->btree != nullptr) {
      EXPECT_EQ(TAVREL_OK, tavrel3BtreeClose(main->btree));  // frees the schema it holds
    } else if (main->schema != nullptr) {
      tavrel3SchemaFree(main->schema);  // a database without a B-tree owns its schema
      tavrel3DbFree(nullptr, main->schema);
    }
    main->btree = nullptr;
    main->schema = nullptr;
    bt = nullptr;
  }
  void reopen(Vfs* vfs = nullptr) { openFile(vfs); }

  Vdbe* begin() {
    Vdbe* p = tavrel3VdbeCreate(db);
    tavrel3VdbeSetSql(p, "test", 4, 1);  // version-2 semantics: step answers the real code
    return p;
  }
  tavrel3_stmt* ready(Vdbe* p, int nVar, int nMem, int nCursor, int nCols = 0) {
    tavrel3VdbeAddOp2(p, OP_Halt, 0, 0);
    if (nCols > 0) tavrel3VdbeSetNumCols(p, nCols);
    tavrel3VdbeMakeReady(p, nVar, nMem, nCursor, 0);
    return p;
  }
  // Steps to the end; the rows produced, and the final code in *rc.
  Rows run(tavrel3_stmt* s, int* rc = nullptr) {
    Rows rows;
    int r;
    while ((r = tavrel3_step(s)) == TAVREL_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < tavrel3_column_count(s); ++i) row.push_back(show(s, i));
      rows.push_back(row);
    }
    if (rc != nullptr) *rc = r;
    tavrel3_reset(s);
    return rows;
  }
  int runCode(tavrel3_stmt* s) {
    int rc;
    run(s, &rc);
    return rc;
  }

  // CreateTable (or CreateIndex) in its own transaction; the root page.
  int createTree(bool index, int iDb = 0) {
    Vdbe* p = begin();
    tavrel3VdbeAddOp2(p, OP_Transaction, iDb, 1);
    tavrel3VdbeAddOp2(p, index ? OP_CreateIndex : OP_CreateTable, iDb, 1);
    tavrel3VdbeAddOp2(p, OP_ResultRow, 1, 1);
    tavrel3_stmt* s = ready(p, 0, 1, 0, 1);
    Rows rows = run(s);
    tavrel3_finalize(s);
    EXPECT_EQ(1u, rows.size());
    return rows.empty() ? 0 : std::stoi(rows[0][0].substr(2));
  }
  // A program inserting parameters 1..n as one row; parameter n + 1 is the rowid when
  // explicitRowid, else NewRowid picks it. The rowid is the result row.
  tavrel3_stmt* inserter(int root, int n, bool explicitRowid, int iDb = 0) {
    Vdbe* p = begin();
    tavrel3VdbeAddOp2(p, OP_Transaction, iDb, 1);
    tavrel3VdbeAddOp4(p, OP_OpenWrite, 0, root, iDb, reinterpret_cast<const char*>(n), P4_INT32);
    tavrel3VdbeAddOp3(p, OP_Variable, 1, 1, n + (explicitRowid ? 1 : 0));
    if (!explicitRowid) tavrel3VdbeAddOp2(p, OP_NewRowid, 0, n + 1);
    tavrel3VdbeAddOp3(p, OP_MakeRecord, 1, n, n + 2);
    tavrel3VdbeAddOp3(p, OP_Insert, 0, n + 2, n + 1);
    tavrel3VdbeChangeP5(p, 0x03);
    tavrel3VdbeAddOp2(p, OP_ResultRow, n + 1, 1);
    return ready(p, n + (explicitRowid ? 1 : 0), n + 2, 1, 1);
  }
  // Reads every row (rowid first, then columns 0..n-1). defaults: P4 default of column i.
  Rows scan(int root, int n, const std::vector<const char*>& defaults = {}, int iDb = 0) {
    Vdbe* p = begin();
    tavrel3VdbeAddOp2(p, OP_Transaction, iDb, 0);
    tavrel3VdbeAddOp4(p, OP_OpenRead, 0, root, iDb, reinterpret_cast<const char*>(n), P4_INT32);
    int rewind = tavrel3VdbeAddOp2(p, OP_Rewind, 0, 0);
    int top = tavrel3VdbeAddOp2(p, OP_Rowid, 0, 1);
    for (int i = 0; i < n; ++i) {
      tavrel3VdbeAddOp3(p, OP_Column, 0, i, 2 + i);
      if (i < static_cast<int>(defaults.size()) && defaults[i] != nullptr) {
        Mem* m = tavrel3ValueNew(db);
        tavrel3ValueSetStr(m, -1, defaults[i], TAVREL_UTF8, TAVREL_TRANSIENT);
        tavrel3VdbeChangeP4(p, -1, reinterpret_cast<const char*>(m), P4_MEM);
      }
    }
    tavrel3VdbeAddOp2(p, OP_ResultRow, 1, n + 1);
    tavrel3VdbeAddOp2(p, OP_Next, 0, top);
    tavrel3VdbeJumpHere(p, rewind);
    tavrel3_stmt* s = ready(p, 0, n + 1, 1, n + 1);
    Rows rows = run(s);
    tavrel3_finalize(s);
    return rows;
  }
  tavrel3_stmt* simple(int opcode, int p1, int p2, const char* p4 = nullptr) {
    Vdbe* p = begin();
    if (p4 != nullptr) {
      tavrel3VdbeAddOp4(p, opcode, p1, p2, 0, p4, P4_STATIC);
    } else {
      tavrel3VdbeAddOp2(p, opcode, p1, p2);
    }
    return ready(p, 0, 1, 0);
  }
  int exec(int opcode, int p1, int p2, const char* p4 = nullptr) {
    tavrel3_stmt* s = simple(opcode, p1, p2, p4);
    int rc = runCode(s);
    tavrel3_finalize(s);
    return rc;
  }

  TempDir dir;
  std::string path;
  Connection* db = nullptr;
  Btree* bt = nullptr;
};

TEST_F(DataTest, EveryTypeIsWrittenAndReadBackAfterReopening) {
  int root = createTree(false);
  ASSERT_GE(root, 2);
  const std::string bigText(20000, 'q');   // overflow pages
  std::string bigBlob(30000, '\0');
  for (std::size_t i = 0; i < bigBlob.size(); ++i) bigBlob[i] = static_cast<char>(i * 31);
  tavrel3_stmt* s = inserter(root, 4, false);
  struct Row {
    std::int64_t i;
    double r;
    std::string text;
    std::string blob;
    bool nulls;
  };
  const Row rows[] = {
      {0, 0.5, "a", std::string("\x00\x01", 2), false},
      {1, -1e300, "", "", false},
      {-128, 3.25, "héllo", "\xff", false},
      {INT64_MIN, 1e-300, bigText, bigBlob, false},
      {INT64_MAX, 0, "", "", true},
      {140737488355328LL, 2, "x", "y", false},
  };
  for (const Row& r : rows) {
    if (r.nulls) {
      for (int i = 1; i <= 4; ++i) tavrel3_bind_null(s, i);
    } else {
      tavrel3_bind_int64(s, 1, r.i);
      tavrel3_bind_double(s, 2, r.r);
      tavrel3_bind_text(s, 3, r.text.data(), static_cast<int>(r.text.size()), TAVREL_TRANSIENT);
      tavrel3_bind_blob(s, 4, r.blob.data(), static_cast<int>(r.blob.size()), TAVREL_TRANSIENT);
    }
    int rc;
    run(s, &rc);
    ASSERT_EQ(TAVREL_DONE, rc) << tavrel3_errmsg(db);
  }
  tavrel3_finalize(s);
  reopen();
  Rows got = scan(root, 4);
  ASSERT_EQ(6u, got.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    SCOPED_TRACE(k);
    const Row& r = rows[k];
    EXPECT_EQ("i:" + std::to_string(k + 1), got[k][0]);
    if (r.nulls) {
      EXPECT_EQ((std::vector<std::string>{"i:6", "n", "n", "n", "n"}).size(), got[k].size());
      for (int i = 1; i <= 4; ++i) EXPECT_EQ("n", got[k][i]);
      continue;
    }
    EXPECT_EQ("i:" + std::to_string(r.i), got[k][1]);
    char real[64];
    std::snprintf(real, sizeof(real), "r:%g", r.r);
    EXPECT_EQ(real, got[k][2]);
    EXPECT_EQ("t:" + r.text, got[k][3]);
    EXPECT_EQ(r.blob.size() * 2 + 2, got[k][4].size());
  }
  // The big blob comes back byte for byte.
  std::string hex = "b:";
  char h[3];
  for (unsigned char c : bigBlob) {
    std::snprintf(h, sizeof(h), "%02x", c);
    hex += h;
  }
  EXPECT_EQ(hex, got[3][4]);
}

TEST_F(DataTest, RowsWithFewerFieldsReadTheDefaultOrNull) {
  int root = createTree(false);
  tavrel3_stmt* s = inserter(root, 2, false);
  tavrel3_bind_int64(s, 1, 10);
  tavrel3_bind_text(s, 2, "two", -1, TAVREL_STATIC);
  ASSERT_EQ(TAVREL_DONE, runCode(s));
  tavrel3_finalize(s);
  Rows got = scan(root, 4, {nullptr, nullptr, "dflt", nullptr});
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ((std::vector<std::string>{"i:1", "i:10", "t:two", "t:dflt", "n"}), got[0]);
}

TEST_F(DataTest, DamagedRecordHeaderIsCorruptionNotACrash) {
  int root = createTree(false);
  // Rows whose data is not a valid record: header sizes beyond the row, types that overrun it.
  const std::vector<std::string> bad = {
      std::string("\x7f\x01", 2), std::string("\x03\x13\x13" "ab", 5),
      std::string("\x02\x81", 2), std::string("\x05\x01\x01\x01\x01", 5)};
  for (std::size_t k = 0; k < bad.size(); ++k) {
    Vdbe* p = begin();
    tavrel3VdbeAddOp2(p, OP_Transaction, 0, 1);
    tavrel3VdbeAddOp4(p, OP_OpenWrite, 0, root, 0, reinterpret_cast<const char*>(3), P4_INT32);
    tavrel3VdbeAddOp4(p, OP_Blob, static_cast<int>(bad[k].size()), 1, 0, bad[k].data(),
                      P4_STATIC);
    tavrel3VdbeAddOp2(p, OP_Integer, static_cast<int>(k + 1), 2);
    tavrel3VdbeAddOp3(p, OP_Insert, 0, 1, 2);
    tavrel3_stmt* s = ready(p, 0, 2, 1);
    ASSERT_EQ(TAVREL_DONE, runCode(s));
    tavrel3_finalize(s);
  }
  for (std::size_t k = 0; k < bad.size(); ++k) {
    SCOPED_TRACE(k);
    Vdbe* p = begin();
    tavrel3VdbeAddOp2(p, OP_Transaction, 0, 0);
    tavrel3VdbeAddOp4(p, OP_OpenRead, 0, root, 0, reinterpret_cast<const char*>(3), P4_INT32);
    tavrel3VdbeAddOp2(p, OP_Integer, static_cast<int>(k + 1), 1);
    tavrel3VdbeAddOp3(p, OP_NotExists, 0, 0, 1);
    tavrel3VdbeAddOp3(p, OP_Column, 0, 2, 2);
    tavrel3VdbeAddOp2(p, OP_ResultRow, 2, 1);
    tavrel3_stmt* s = ready(p, 0, 2, 1, 1);
    EXPECT_EQ(TAVREL_CORRUPT, runCode(s));
    tavrel3_finalize(s);
  }
}

TEST_F(DataTest, NewRowidAtTheLargestRowid) {
  int root = createTree(false);
  tavrel3_stmt* s = inserter(root, 1, false);
  tavrel3_bind_int64(s, 1, 1);
  EXPECT_EQ("i:1", run(s)[0][0]);  // empty table: 1
  tavrel3_finalize(s);
  s = inserter(root, 1, true);
  tavrel3_bind_int64(s, 1, 2);
  tavrel3_bind_int64(s, 2, INT64_MAX);
  ASSERT_EQ(TAVREL_DONE, runCode(s));
  tavrel3_finalize(s);
  s = inserter(root, 1, false);
  std::vector<std::int64_t> seen;
  for (int i = 0; i < 20; ++i) {
    tavrel3_bind_int64(s, 1, 100 + i);
    Rows r = run(s);
    ASSERT_EQ(1u, r.size()) << tavrel3_errmsg(db);
    std::int64_t v = std::stoll(r[0][0].substr(2));
    EXPECT_GT(v, 0);
    EXPECT_NE(INT64_MAX, v);
    EXPECT_NE(1, v);
    for (std::int64_t old : seen) EXPECT_NE(old, v);
    seen.push_back(v);
  }
  tavrel3_finalize(s);
  EXPECT_EQ(22u, scan(root, 1).size());

  // With a largest-ever register (AUTOINCREMENT) there is no way on: TAVREL_FULL.
  Vdbe* p = begin();
  tavrel3VdbeAddOp2(p, OP_Transaction, 0, 1);
  tavrel3VdbeAddOp4(p, OP_OpenWrite, 0, root, 0, reinterpret_cast<const char*>(1), P4_INT32);
  tavrel3VdbeAddOp2(p, OP_Integer, 5, 2);
  tavrel3VdbeAddOp3(p, OP_NewRowid, 0, 1, 2);
  s = ready(p, 0, 2, 1);
  EXPECT_EQ(TAVREL_FULL, runCode(s));
  tavrel3_finalize(s);
}

// NewRowid with a register holding the largest rowid ever used (AUTOINCREMENT): the new rowid
// is above both the last row and that register, the register follows it, and a register at
// the largest 64-bit integer is TAVREL_FULL. An explicit insert clears the next-rowid hint.
TEST_F(DataTest, NewRowidStaysAboveTheLargestRowidEverUsed) {
  int root = createTree(false);
  struct Case {
    std::int64_t lastRow;  // inserted with an explicit rowid first; 0: none
    std::int64_t largest;  // r[P3] before
    int rc;
    std::int64_t rowid;  // the rowid handed out, and r[P3] after
  };
  const Case cases[] = {
      {0, 0, TAVREL_DONE, 1},     {0, 10, TAVREL_DONE, 11},
      {20, 5, TAVREL_DONE, 21},   {30, 0, TAVREL_DONE, 31},
      {0, 100, TAVREL_DONE, 101}, {0, INT64_MAX, TAVREL_FULL, 0},
  };
  Vdbe* p = begin();
  tavrel3VdbeAddOp2(p, OP_Transaction, 0, 1);
  tavrel3VdbeAddOp4(p, OP_OpenWrite, 0, root, 0, reinterpret_cast<const char*>(1), P4_INT32);
  tavrel3VdbeAddOp3(p, OP_Variable, 1, 2, 1);
  tavrel3VdbeAddOp3(p, OP_NewRowid, 0, 1, 2);
  tavrel3VdbeAddOp3(p, OP_MakeRecord, 2, 1, 3);
  tavrel3VdbeAddOp3(p, OP_Insert, 0, 3, 1);
  tavrel3VdbeAddOp2(p, OP_ResultRow, 1, 2);
  tavrel3_stmt* next = ready(p, 1, 3, 1, 2);
  tavrel3_stmt* put = inserter(root, 1, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lastRow << " " << c.largest);
    if (c.lastRow != 0) {
      tavrel3_bind_int64(put, 1, 0);
      tavrel3_bind_int64(put, 2, c.lastRow);
      ASSERT_EQ(TAVREL_DONE, runCode(put));
    }
    tavrel3_bind_int64(next, 1, c.largest);
    int rc;
    Rows rows = run(next, &rc);
    EXPECT_EQ(c.rc, rc);
    if (c.rc != TAVREL_DONE) continue;
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ((std::vector<std::string>{"i:" + std::to_string(c.rowid),
                                        "i:" + std::to_string(c.rowid)}),
              rows[0]);
  }
  tavrel3_finalize(put);
  tavrel3_finalize(next);
  EXPECT_EQ(7u, scan(root, 1).size());
}

// Builds a table of rowids 1..5 (column: rowid * 10) and an index on the column.
class SeekTest : public DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    table = createTree(false);
    index = createTree(true);
    tavrel3_stmt* s = inserter(table, 1, true);
    for (int i = 1; i <= 5; ++i) {
      tavrel3_bind_int64(s, 1, i * 10);
      tavrel3_bind_int64(s, 2, i);
      ASSERT_EQ(TAVREL_DONE, runCode(s));
    }
    tavrel3_finalize(s);
    // Index entries (value, rowid) built by MakeRecord and IdxInsert.
    Vdbe* p = begin();
    tavrel3VdbeAddOp2(p, OP_Transaction, 0, 1);
    tavrel3VdbeAddOp4(p, OP_OpenWrite, 0, index, 0, reinterpret_cast<const char*>(keyInfo()),
                      P4_KEYINFO);
    tavrel3VdbeAddOp3(p, OP_Variable, 1, 1, 2);
    tavrel3VdbeAddOp3(p, OP_MakeRecord, 1, 2, 3);
    tavrel3VdbeAddOp2(p, OP_IdxInsert, 0, 3);
    s = ready(p, 2, 3, 1);
    for (int i = 5; i >= 1; --i) {
      tavrel3_bind_int64(s, 1, i * 10);
      tavrel3_bind_int64(s, 2, i);
      ASSERT_EQ(TAVREL_DONE, runCode(s)) << tavrel3_errmsg(db);
    }
    tavrel3_finalize(s);
  }
  const KeyInfo* keyInfo() {
    std::memset(&key, 0, sizeof(key));
    key.info.db = db;
    key.info.enc = TAVREL_UTF8;
    key.info.nField = 1;
    return &key.info;
  }
  // Seeks the table with the parameter and reads the rowid found, "jump" when none.
  std::string tableSeek(int opcode, tavrel3_stmt** cache) {
    if (*cache == nullptr) {
      Vdbe* p = begin();
      tavrel3VdbeAddOp2(p, OP_Transaction, 0, 0);
      tavrel3VdbeAddOp4(p, OP_OpenRead, 0, table, 0, reinterpret_cast<const char*>(1), P4_INT32);
      tavrel3VdbeAddOp3(p, OP_Variable, 1, 1, 1);
      int seek = tavrel3VdbeAddOp3(p, opcode, 0, 0, 1);
      tavrel3VdbeAddOp2(p, OP_Rowid, 0, 2);
      tavrel3VdbeAddOp2(p, OP_ResultRow, 2, 1);
      tavrel3VdbeAddOp2(p, OP_Halt, 0, 0);
      tavrel3VdbeJumpHere(p, seek);
      tavrel3VdbeAddOp4(p, OP_String8, 0, 2, 0, "jump", P4_STATIC);
      tavrel3VdbeAddOp2(p, OP_ResultRow, 2, 1);
      *cache = ready(p, 1, 2, 1, 1);
    }
    Rows r = run(*cache);
    return r.empty() ? "none" : r[0][0];
  }
  int table = 0;
  int index = 0;
  struct {
    KeyInfo info;
    CollSeq* more[2];
  } key;
};

TEST_F(SeekTest, TableSeeksRoundRealsTheRightWay) {
  struct Case {
    int opcode;
    double key;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {OP_SeekGe, 1.5, nullptr, "i:2"},   {OP_SeekLe, 1.5, nullptr, "i:1"},
      {OP_SeekGt, 1e300, nullptr, "t:jump"}, {OP_SeekLt, -1e300, nullptr, "t:jump"},
      {OP_SeekGe, 0, "abc", "t:jump"},    {OP_SeekGt, 3, nullptr, "i:4"},
      {OP_SeekLt, 3, nullptr, "i:2"},     {OP_SeekLe, 3, nullptr, "i:3"},
      {OP_SeekGe, 3, nullptr, "i:3"},     {OP_SeekGe, -1e300, nullptr, "i:1"},
      {OP_SeekLe, 1e300, nullptr, "i:5"}, {OP_SeekGt, 5, nullptr, "t:jump"},
      {OP_SeekLt, 1, nullptr, "t:jump"},  {OP_SeekLt, 5.5, nullptr, "i:5"},
      {OP_SeekGe, 0, "2", "i:2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << tavrel3OpcodeName(c.opcode) << " " << c.key);
    tavrel3_stmt* s = nullptr;
    tableSeek(c.opcode, &s);  // builds the program
    if (c.text != nullptr) {
      tavrel3_bind_text(s, 1, c.text, -1, TAVREL_STATIC);
    } else {
      tavrel3_bind_double(s, 1, c.key);
    }
    EXPECT_EQ(c.want, tableSeek(c.opcode, &s));
    tavrel3_finalize(s);
  }
}

TEST_F(SeekTest, IndexSeekFoundIdxRowidAndIdxCompare) {
  // SeekGe 25 on the index, then walk while the entry is below 45: rowids 3 and 4.
  Vdbe* p = begin();
  tavrel3VdbeAddOp2(p, OP_Transaction, 0, 0);
  tavrel3VdbeAddOp4(p, OP_OpenRead, 0, index, 0, reinterpret_cast<const char*>(keyInfo()),
                    P4_KEYINFO);
  tavrel3VdbeAddOp2(p, OP_Integer, 25, 1);
  tavrel3VdbeAddOp2(p, OP_Integer, 45, 2);
  int seek = tavrel3VdbeAddOp4(p, OP_SeekGe, 0, 0, 1, reinterpret_cast<const char*>(1), P4_INT32);
  int top = tavrel3VdbeAddOp4(p, OP_IdxGE, 0, 0, 2, reinterpret_cast<const char*>(1), P4_INT32);
  tavrel3VdbeAddOp2(p, OP_IdxRowid, 0, 3);
  tavrel3VdbeAddOp3(p, OP_Column, 0, 0, 4);
  tavrel3VdbeAddOp2(p, OP_ResultRow, 3, 2);
  tavrel3VdbeAddOp2(p, OP_Next, 0, top);
  tavrel3VdbeJumpHere(p, seek);
  tavrel3VdbeJumpHere(p, top);
  tavrel3_stmt* s = ready(p, 0, 4, 1, 2);
  EXPECT_EQ((Rows{{"i:3", "i:30"}, {"i:4", "i:40"}}), run(s));
  tavrel3_finalize(s);

  // Found / NotFound with a record key: a prefix (value only) is found, a missing one is not.
  for (int value : {30, 35}) {
    SCOPED_TRACE(value);
    p = begin();
    tavrel3VdbeAddOp2(p, OP_Transaction, 0, 0);
    tavrel3VdbeAddOp4(p, OP_OpenRead, 0, index, 0, reinterpret_cast<const char*>(keyInfo()),
                      P4_KEYINFO);
    tavrel3VdbeAddOp2(p, OP_Integer, value, 1);
    tavrel3VdbeAddOp3(p, OP_MakeRecord, 1, 1, 2);
    int found = tavrel3VdbeAddOp3(p, OP_Found, 0, 0, 2);
    tavrel3VdbeAddOp4(p, OP_String8, 0, 3, 0, "absent", P4_STATIC);
    tavrel3VdbeAddOp2(p, OP_ResultRow, 3, 1);
    tavrel3VdbeAddOp2(p, OP_Halt, 0, 0);
    tavrel3VdbeJumpHere(p, found);
    tavrel3VdbeAddOp4(p, OP_String8, 0, 3, 0, "present", P4_STATIC);
    tavrel3VdbeAddOp2(p, OP_ResultRow, 3, 1);
    s = ready(p, 0, 3, 1, 1);
    EXPECT_EQ(value == 30 ? "t:present" : "t:absent", run(s)[0][0]);
    tavrel3_finalize(s);
  }
}

// The four seeks on an index of (text under NOCASE, integer descending) with equal first
// fields, by a one-field prefix key and by a full key: increase-key (SeekGt, SeekLe) passes
// every entry equal to the key, the descending field runs backwards, and no entry qualifying
// jumps. Then the IdxGE/IdxLT bounds over the same entries at both P5 values.
TEST_F(DataTest, IndexSeeksUnderACollationAndADescendingField) {
  struct {
    KeyInfo info;
    CollSeq* more[1];
  } key;
  std::memset(&key, 0, sizeof(key));
  std::uint8_t order[2] = {0, 1};
  key.info.db = db;
  key.info.enc = TAVREL_UTF8;
  key.info.nField = 2;
  key.info.aSortOrder = order;
  key.info.aColl[0] = tavrel3FindCollSeq(db, TAVREL_UTF8, "NOCASE", 6, 0);
  ASSERT_NE(nullptr, key.info.aColl[0]);
  const char* keyInfo = reinterpret_cast<const char*>(&key.info);
  int root = createTree(true);
  // Entries in index order: 1 ("a", 1), 2 ("B", 3), 3 ("b", 2), 4 ("b", 1), 5 ("c", 5).
  struct Entry {
    const char* text;
    int value;
    int rowid;
  };
  const Entry entries[] = {{"b", 2, 3}, {"c", 5, 5}, {"a", 1, 1}, {"b", 1, 4}, {"B", 3, 2}};
  Vdbe* p = begin();
  tavrel3VdbeAddOp2(p, OP_Transaction, 0, 1);
  tavrel3VdbeAddOp4(p, OP_OpenWrite, 0, root, 0, keyInfo, P4_KEYINFO);
  tavrel3VdbeAddOp3(p, OP_Variable, 1, 1, 3);
  tavrel3VdbeAddOp3(p, OP_MakeRecord, 1, 3, 4);
  tavrel3VdbeAddOp2(p, OP_IdxInsert, 0, 4);
  tavrel3_stmt* ins = ready(p, 3, 4, 1);
  for (const Entry& e : entries) {
    tavrel3_bind_text(ins, 1, e.text, -1, TAVREL_STATIC);
    tavrel3_bind_int64(ins, 2, e.value);
    tavrel3_bind_int64(ins, 3, e.rowid);
    ASSERT_EQ(TAVREL_DONE, runCode(ins)) << tavrel3_errmsg(db);
  }
  tavrel3_finalize(ins);
  reopen();  // read back from the file

  struct Case {
    int opcode;
    const char* text;
    int value;  // 0: a one-field key
    const char* want;  // rowid of the entry the seek lands on, or "jump"
  };
  const Case cases[] = {
      {OP_SeekGe, "B", 0, "i:2"},  {OP_SeekGt, "b", 0, "i:5"},  {OP_SeekLe, "b", 0, "i:4"},
      {OP_SeekLt, "B", 0, "i:1"},  {OP_SeekGe, "bb", 0, "i:5"}, {OP_SeekLt, "A", 0, "jump"},
      {OP_SeekGt, "C", 0, "jump"}, {OP_SeekLe, "A", 0, "i:1"},  {OP_SeekGe, "0", 0, "i:1"},
      {OP_SeekGe, "b", 2, "i:3"},  {OP_SeekGt, "b", 2, "i:4"},  {OP_SeekLe, "b", 2, "i:3"},
      {OP_SeekLt, "b", 2, "i:2"},  {OP_SeekGe, "b", 4, "i:2"},  {OP_SeekLt, "b", -9, "i:4"},
      {OP_SeekGt, "B", 1, "i:5"},  {OP_SeekLe, "B", 9, "i:1"},  {OP_SeekLt, "a", 1, "jump"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << tavrel3OpcodeName(c.opcode) << " " << c.text << " "
                                    << c.value);
    const int fields = c.value == 0 ? 1 : 2;
    p = begin();
    tavrel3VdbeAddOp2(p, OP_Transaction, 0, 0);
    tavrel3VdbeAddOp4(p, OP_OpenRead, 0, root, 0, keyInfo, P4_KEYINFO);
    tavrel3VdbeAddOp4(p, OP_String8, 0, 1, 0, c.text, P4_STATIC);
    tavrel3VdbeAddOp2(p, OP_Integer, c.value, 2);
    int seek = tavrel3VdbeAddOp4(p, c.opcode, 0, 0, 1, reinterpret_cast<const char*>(fields),
                                 P4_INT32);
    tavrel3VdbeAddOp2(p, OP_IdxRowid, 0, 3);
    tavrel3VdbeAddOp2(p, OP_ResultRow, 3, 1);
    tavrel3VdbeAddOp2(p, OP_Halt, 0, 0);
    tavrel3VdbeJumpHere(p, seek);
    tavrel3VdbeAddOp4(p, OP_String8, 0, 3, 0, "jump", P4_STATIC);
    tavrel3VdbeAddOp2(p, OP_ResultRow, 3, 1);
    tavrel3_stmt* s = ready(p, 0, 3, 1, 1);
    Rows r = run(s);
    ASSERT_EQ(1u, r.size()) << tavrel3_errmsg(db);
    EXPECT_EQ(std::string(c.want) == "jump" ? "t:jump" : c.want, r[0][0]);
    tavrel3_finalize(s);
  }

  // The bounds of a range scan: each entry is compared with the key ("b"), its rowid left
  // out; IdxGE bounds a forward walk from the first entry, IdxLT a backward one from the last,
  // and the walk stops where the bound jumps.
  struct Bound {
    int opcode;
    int p5;
    const char* rows;  // rowids visited before the jump
  };
  const Bound bounds[] = {
      {OP_IdxGE, 0, "1"},        // stops at the first entry >= "b"
      {OP_IdxGE, 1, "1 2 3 4"},  // stops at the first entry > "b"
      {OP_IdxLT, 0, "5 4 3 2"},  // stops at the first entry < "b"
      {OP_IdxLT, 1, "5"},        // stops at the first entry <= "b"
  };
  for (const Bound& b : bounds) {
    SCOPED_TRACE(testing::Message() << tavrel3OpcodeName(b.opcode) << " " << b.p5);
    p = begin();
    tavrel3VdbeAddOp2(p, OP_Transaction, 0, 0);
    tavrel3VdbeAddOp4(p, OP_OpenRead, 0, root, 0, keyInfo, P4_KEYINFO);
    tavrel3VdbeAddOp4(p, OP_String8, 0, 1, 0, "b", P4_STATIC);
    const bool forward = b.opcode == OP_IdxGE;
    int rewind = tavrel3VdbeAddOp2(p, forward ? OP_Rewind : OP_Last, 0, 0);
    int top = tavrel3VdbeAddOp4(p, b.opcode, 0, 0, 1, reinterpret_cast<const char*>(1),
                                P4_INT32);
    tavrel3VdbeChangeP5(p, static_cast<std::uint8_t>(b.p5));
    tavrel3VdbeAddOp2(p, OP_IdxRowid, 0, 2);
    tavrel3VdbeAddOp2(p, OP_ResultRow, 2, 1);
    tavrel3VdbeAddOp2(p, forward ? OP_Next : OP_Prev, 0, top);
    tavrel3VdbeJumpHere(p, rewind);
    tavrel3VdbeJumpHere(p, top);
    tavrel3_stmt* s = ready(p, 0, 2, 1, 1);
    std::string visited;
    for (const auto& row : run(s)) visited += (visited.empty() ? "" : " ") + row[0].substr(2);
    EXPECT_EQ(b.rows, visited);
    tavrel3_finalize(s);
  }
}

TEST_F(SeekTest, IsUniqueReportsTheConflictingRowid) {
  struct Case {
    int value;
    int rowid;
    const char* want;  // "unique" when the instruction jumps
  };
  const Case cases[] = {{30, 9, "i:3"}, {30, 3, "unique"}, {35, 9, "unique"}, {60, 9, "unique"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Vdbe* p = begin();
    tavrel3VdbeAddOp2(p, OP_Transaction, 0, 0);
    tavrel3VdbeAddOp4(p, OP_OpenRead, 0, index, 0, reinterpret_cast<const char*>(keyInfo()),
                      P4_KEYINFO);
    tavrel3VdbeAddOp2(p, OP_Integer, c.value, 1);
    tavrel3VdbeAddOp2(p, OP_Integer, c.rowid, 2);
    tavrel3VdbeAddOp3(p, OP_MakeRecord, 1, 2, 3);
    int unique = tavrel3VdbeAddOp4(p, OP_IsUnique, 0, 0, 2, reinterpret_cast<const char*>(3),
                                   P4_INT32);
    tavrel3VdbeAddOp2(p, OP_ResultRow, 2, 1);
    tavrel3VdbeAddOp2(p, OP_Halt, 0, 0);
    tavrel3VdbeJumpHere(p, unique);
    tavrel3VdbeAddOp4(p, OP_String8, 0, 2, 0, "unique", P4_STATIC);
    tavrel3VdbeAddOp2(p, OP_ResultRow, 2, 1);
    tavrel3_stmt* s = ready(p, 0, 3, 1, 1);
    Rows r = run(s);
    ASSERT_EQ(1u, r.size()) << tavrel3_errmsg(db);
    EXPECT_EQ(std::string(c.want) == "unique" ? "t:unique" : c.want, r[0][0]);
    tavrel3_finalize(s);
  }
}

TEST_F(SeekTest, DeleteThroughNotExistsAndIdxDelete) {
  Vdbe* p = begin();
  tavrel3VdbeAddOp2(p, OP_Transaction, 0, 1);
  tavrel3VdbeAddOp4(p, OP_OpenWrite, 0, table, 0, reinterpret_cast<const char*>(1), P4_INT32);
  tavrel3VdbeAddOp4(p, OP_OpenWrite, 1, index, 0, reinterpret_cast<const char*>(keyInfo()),
                    P4_KEYINFO);
  tavrel3VdbeAddOp2(p, OP_Integer, 2, 1);
  int missing = tavrel3VdbeAddOp3(p, OP_NotExists, 0, 0, 1);
  tavrel3VdbeAddOp2(p, OP_Delete, 0, 1);
  tavrel3VdbeAddOp2(p, OP_Integer, 20, 2);
  tavrel3VdbeAddOp2(p, OP_Integer, 2, 3);
  tavrel3VdbeAddOp3(p, OP_IdxDelete, 1, 2, 2);
  tavrel3VdbeJumpHere(p, missing);
  tavrel3_stmt* s = ready(p, 0, 3, 2);
  tavrel3VdbeCountChanges(s);
  ASSERT_EQ(TAVREL_DONE, runCode(s)) << tavrel3_errmsg(db);
  EXPECT_EQ(1, tavrel3_changes(db));
  tavrel3_finalize(s);
  Rows rows = scan(table, 1);
  ASSERT_EQ(4u, rows.size());
  EXPECT_EQ("i:3", rows[1][0]);
  // The index lost (20, 2): Count sees four entries.
  p = begin();
  tavrel3VdbeAddOp2(p, OP_Transaction, 0, 0);
  tavrel3VdbeAddOp4(p, OP_OpenRead, 0, index, 0, reinterpret_cast<const char*>(keyInfo()),
                    P4_KEYINFO);
  tavrel3VdbeAddOp2(p, OP_Count, 0, 1);
  tavrel3VdbeAddOp2(p, OP_ResultRow, 1, 1);
  s = ready(p, 0, 1, 1, 1);
  EXPECT_EQ("i:4", run(s)[0][0]);
  tavrel3_finalize(s);
}

TEST_F(DataTest, EphemeralIndexSortsDescendingAndRowSetsReadAscending) {
  // Sorter: keys (value) in an ephemeral index with a descending field, read back in order.
  struct {
    KeyInfo info;
    CollSeq* more[2];
    std::uint8_t order[2];
  } k;
  std::memset(&k, 0, sizeof(k));
  k.info.db = db;
  k.info.nField = 1;
  k.order[0] = 1;
  k.info.aSortOrder = k.order;
  Vdbe* p = begin();
  tavrel3VdbeAddOp4(p, OP_OpenEphemeral, 0, 2, 0, reinterpret_cast<const char*>(&k.info),
                    P4_KEYINFO);
  const int values[] = {5, 1, 3, 1, 5, 4};
  for (int v : values) {
    tavrel3VdbeAddOp2(p, OP_Integer, v, 1);
    tavrel3VdbeAddOp2(p, OP_Sequence, 0, 2);
    tavrel3VdbeAddOp3(p, OP_MakeRecord, 1, 2, 3);
    tavrel3VdbeAddOp2(p, OP_IdxInsert, 0, 3);
    tavrel3VdbeAddOp2(p, OP_RowSetAdd, 5, 1);
  }
  int sort = tavrel3VdbeAddOp2(p, OP_Sort, 0, 0);
  int top = tavrel3VdbeAddOp3(p, OP_Column, 0, 0, 4);
  tavrel3VdbeAddOp2(p, OP_ResultRow, 4, 1);
  tavrel3VdbeAddOp2(p, OP_Next, 0, top);
  tavrel3VdbeJumpHere(p, sort);
  int read = tavrel3VdbeAddOp3(p, OP_RowSetRead, 5, 0, 4);
  tavrel3VdbeAddOp2(p, OP_AddImm, 4, 1000);
  tavrel3VdbeAddOp2(p, OP_ResultRow, 4, 1);
  tavrel3VdbeAddOp2(p, OP_Goto, 0, read);
  tavrel3VdbeJumpHere(p, read);
  tavrel3_stmt* s = ready(p, 0, 5, 1, 1);
  Rows want = {{"i:5"}, {"i:5"}, {"i:4"}, {"i:3"}, {"i:1"}, {"i:1"},
               {"i:1001"}, {"i:1003"}, {"i:1004"}, {"i:1005"}};
  EXPECT_EQ(want, run(s));
  EXPECT_EQ(want, run(s));  // a second run starts from empty structures
  tavrel3_finalize(s);
}

TEST_F(DataTest, PseudoTableHoldsOneRow) {
  Vdbe* p = begin();
  tavrel3VdbeAddOp3(p, OP_OpenPseudo, 0, 0, 2);
  tavrel3VdbeAddOp2(p, OP_Integer, 7, 1);
  tavrel3VdbeAddOp4(p, OP_String8, 0, 2, 0, "seven", P4_STATIC);
  tavrel3VdbeAddOp3(p, OP_MakeRecord, 1, 2, 3);
  tavrel3VdbeAddOp2(p, OP_Integer, 42, 4);
  tavrel3VdbeAddOp3(p, OP_Insert, 0, 3, 4);
  tavrel3VdbeAddOp2(p, OP_Null, 0, 3);  // the row outlives the register
  tavrel3VdbeAddOp3(p, OP_Column, 0, 1, 1);
  tavrel3VdbeAddOp3(p, OP_Column, 0, 0, 2);
  tavrel3VdbeAddOp2(p, OP_Rowid, 0, 3);
  tavrel3VdbeAddOp2(p, OP_ResultRow, 1, 3);
  tavrel3_stmt* s = ready(p, 0, 4, 1, 3);
  EXPECT_EQ((Rows{{"t:seven", "i:7", "i:42"}}), run(s));
  tavrel3_finalize(s);
}

TEST_F(DataTest, FailingStatementIsRolledBackThroughTheStatementJournal) {
  int root = createTree(false);
  ASSERT_EQ(TAVREL_DONE, exec(OP_AutoCommit, 0, 0));  // BEGIN
  EXPECT_EQ(0, tavrel3_get_autocommit(db));
  tavrel3_stmt* ins = inserter(root, 1, false);
  tavrel3_bind_int64(ins, 1, 1);
  ASSERT_EQ(TAVREL_DONE, runCode(ins));
  tavrel3_finalize(ins);
  // A statement that inserts two rows and then fails a constraint with abort.
  Vdbe* p = begin();
  tavrel3VdbeAddOp2(p, OP_Transaction, 0, 1);
  tavrel3VdbeAddOp1(p, OP_Statement, 0);
  tavrel3VdbeAddOp4(p, OP_OpenWrite, 0, root, 0, reinterpret_cast<const char*>(1), P4_INT32);
  for (int i = 0; i < 2; ++i) {
    tavrel3VdbeAddOp2(p, OP_Integer, 50 + i, 1);
    tavrel3VdbeAddOp2(p, OP_NewRowid, 0, 2);
    tavrel3VdbeAddOp3(p, OP_MakeRecord, 1, 1, 3);
    tavrel3VdbeAddOp3(p, OP_Insert, 0, 3, 2);
  }
  tavrel3VdbeAddOp4(p, OP_Halt, TAVREL_CONSTRAINT, OE_Abort, 0, "constraint failed", P4_STATIC);
  tavrel3_stmt* s = ready(p, 0, 3, 1);
  EXPECT_EQ(TAVREL_CONSTRAINT, runCode(s));
  tavrel3_finalize(s);
  EXPECT_EQ(0, tavrel3_get_autocommit(db));  // the transaction goes on
  EXPECT_EQ(1u, scan(root, 1).size());
  ASSERT_EQ(TAVREL_DONE, exec(OP_AutoCommit, 1, 0));  // COMMIT
  reopen();
  Rows rows = scan(root, 1);
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ("i:1", rows[0][1]);
}

TEST_F(DataTest, SavepointsRollBackAndRelease) {
  int root = createTree(false);
  tavrel3_stmt* ins = inserter(root, 1, false);
  auto insert = [&](int v) {
    tavrel3_bind_int64(ins, 1, v);
    ASSERT_EQ(TAVREL_DONE, runCode(ins)) << tavrel3_errmsg(db);
  };
  ASSERT_EQ(TAVREL_DONE, exec(OP_Savepoint, 0, 0, "a"));
  EXPECT_EQ(0, tavrel3_get_autocommit(db));
  insert(1);
  ASSERT_EQ(TAVREL_DONE, exec(OP_Savepoint, 0, 0, "b"));
  insert(2);
  ASSERT_EQ(TAVREL_DONE, exec(OP_Savepoint, 2, 0, "B"));  // ROLLBACK TO b (any case)
  insert(3);
  ASSERT_EQ(TAVREL_DONE, exec(OP_Savepoint, 0, 0, "c"));
  insert(4);
  ASSERT_EQ(TAVREL_DONE, exec(OP_Savepoint, 1, 0, "c"));  // RELEASE c keeps 4
  EXPECT_EQ(TAVREL_ERROR, exec(OP_Savepoint, 2, 0, "nosuch"));
  EXPECT_STREQ("no such savepoint: nosuch", tavrel3_errmsg(db));
  ASSERT_EQ(TAVREL_DONE, exec(OP_Savepoint, 1, 0, "a"));  // RELEASE a commits
  EXPECT_EQ(1, tavrel3_get_autocommit(db));
  tavrel3_finalize(ins);
  reopen();
  Rows rows = scan(root, 1);
  std::vector<std::string> values;
  for (const auto& r : rows) values.push_back(r[1]);
  EXPECT_EQ((std::vector<std::string>{"i:1", "i:3", "i:4"}), values);

  // ROLLBACK TO the savepoint that opened the transaction undoes all of it and stays open.
  ins = inserter(root, 1, false);
  ASSERT_EQ(TAVREL_DONE, exec(OP_Savepoint, 0, 0, "t"));
  insert(9);
  ASSERT_EQ(TAVREL_DONE, exec(OP_Savepoint, 2, 0, "t"));
  EXPECT_EQ(0, tavrel3_get_autocommit(db));
  EXPECT_EQ(3u, scan(root, 1).size());
  ASSERT_EQ(TAVREL_DONE, exec(OP_Savepoint, 1, 0, "t"));
  tavrel3_finalize(ins);
  EXPECT_EQ(3u, scan(root, 1).size());
}

// A statement failing inside nested savepoints is undone through its statement journal alone,
// whose savepoint sits above the named ones: the savepoints still undo exactly their own work
// afterwards. Release and rollback of a savepoint wait for the other statements.
TEST_F(DataTest, AFailingStatementInsideSavepointsUndoesOnlyItself) {
  int root = createTree(false);
  tavrel3_stmt* ins = inserter(root, 1, false);
  auto insert = [&](int v) {
    tavrel3_bind_int64(ins, 1, v);
    ASSERT_EQ(TAVREL_DONE, runCode(ins)) << tavrel3_errmsg(db);
  };
  // Inserts 100 and 101, then fails a constraint with abort.
  Vdbe* p = begin();
  tavrel3VdbeAddOp2(p, OP_Transaction, 0, 1);
  tavrel3VdbeAddOp1(p, OP_Statement, 0);
  tavrel3VdbeAddOp4(p, OP_OpenWrite, 0, root, 0, reinterpret_cast<const char*>(1), P4_INT32);
  for (int i = 0; i < 2; ++i) {
    tavrel3VdbeAddOp2(p, OP_Integer, 100 + i, 1);
    tavrel3VdbeAddOp2(p, OP_NewRowid, 0, 2);
    tavrel3VdbeAddOp3(p, OP_MakeRecord, 1, 1, 3);
    tavrel3VdbeAddOp3(p, OP_Insert, 0, 3, 2);
  }
  tavrel3VdbeAddOp4(p, OP_Halt, TAVREL_CONSTRAINT, OE_Abort, 0, "constraint failed", P4_STATIC);
  tavrel3_stmt* failing = ready(p, 0, 3, 1);
  auto values = [&] {
    std::string out;
    for (const auto& r : scan(root, 1)) out += (out.empty() ? "" : " ") + r[1].substr(2);
    return out;
  };

  ASSERT_EQ(TAVREL_DONE, exec(OP_Savepoint, 0, 0, "a"));
  insert(1);
  ASSERT_EQ(TAVREL_DONE, exec(OP_Savepoint, 0, 0, "b"));
  insert(2);
  EXPECT_EQ(TAVREL_CONSTRAINT, runCode(failing));
  EXPECT_EQ("1 2", values());
  insert(3);
  ASSERT_EQ(TAVREL_DONE, exec(OP_Savepoint, 0, 0, "c"));
  EXPECT_EQ(TAVREL_CONSTRAINT, runCode(failing));
  insert(4);
  EXPECT_EQ("1 2 3 4", values());
  ASSERT_EQ(TAVREL_DONE, exec(OP_Savepoint, 2, 0, "c"));  // ROLLBACK TO c
  EXPECT_EQ("1 2 3", values());
  ASSERT_EQ(TAVREL_DONE, exec(OP_Savepoint, 2, 0, "b"));  // ROLLBACK TO b
  EXPECT_EQ("1", values());
  EXPECT_EQ(TAVREL_CONSTRAINT, runCode(failing));
  insert(5);

  // A reader stopped at its first row keeps a rollback waiting; a writer keeps a release
  // waiting too.
  for (int write : {0, 1}) {
    SCOPED_TRACE(write ? "writer" : "reader");
    Vdbe* r = begin();
    tavrel3VdbeAddOp2(r, OP_Transaction, 0, write);
    tavrel3VdbeAddOp4(r, OP_OpenRead, 0, root, 0, reinterpret_cast<const char*>(1), P4_INT32);
    int rewind = tavrel3VdbeAddOp2(r, OP_Rewind, 0, 0);
    int top = tavrel3VdbeAddOp2(r, OP_Rowid, 0, 1);
    tavrel3VdbeAddOp2(r, OP_ResultRow, 1, 1);
    tavrel3VdbeAddOp2(r, OP_Next, 0, top);
    tavrel3VdbeJumpHere(r, rewind);
    tavrel3_stmt* other = ready(r, 0, 1, 1, 1);
    ASSERT_EQ(TAVREL_ROW, tavrel3_step(other));
    EXPECT_EQ(TAVREL_BUSY, exec(OP_Savepoint, 2, 0, "a"));
    EXPECT_STREQ("cannot rollback savepoint - SQL statements in progress", tavrel3_errmsg(db));
    if (write) {
      EXPECT_EQ(TAVREL_BUSY, exec(OP_Savepoint, 1, 0, "b"));
      EXPECT_STREQ("cannot release savepoint - SQL statements in progress", tavrel3_errmsg(db));
    }
    tavrel3_reset(other);
    tavrel3_finalize(other);
  }
  EXPECT_EQ("1 5", values());

  ASSERT_EQ(TAVREL_DONE, exec(OP_Savepoint, 1, 0, "a"));  // RELEASE a commits
  EXPECT_EQ(1, tavrel3_get_autocommit(db));
  tavrel3_finalize(failing);
  tavrel3_finalize(ins);
  reopen();
  EXPECT_EQ("1 5", values());
}

TEST_F(DataTest, TransactionMessagesAndRollback) {
  int root = createTree(false);
  EXPECT_EQ(TAVREL_ERROR, exec(OP_AutoCommit, 1, 0));
  EXPECT_STREQ("cannot commit - no transaction is active", tavrel3_errmsg(db));
  EXPECT_EQ(TAVREL_ERROR, exec(OP_AutoCommit, 1, 1));
  EXPECT_STREQ("cannot rollback - no transaction is active", tavrel3_errmsg(db));
  ASSERT_EQ(TAVREL_DONE, exec(OP_AutoCommit, 0, 0));
  EXPECT_EQ(TAVREL_ERROR, exec(OP_AutoCommit, 0, 0));
  EXPECT_STREQ("cannot start a transaction within a transaction", tavrel3_errmsg(db));
  tavrel3_stmt* ins = inserter(root, 1, false);
  tavrel3_bind_int64(ins, 1, 1);
  ASSERT_EQ(TAVREL_DONE, runCode(ins));
  tavrel3_finalize(ins);
  ASSERT_EQ(TAVREL_DONE, exec(OP_AutoCommit, 1, 1));  // ROLLBACK
  EXPECT_EQ(1, tavrel3_get_autocommit(db));
  EXPECT_EQ(0u, scan(root, 1).size());
}

TEST_F(DataTest, CookiesAreReadWrittenAndVerified) {
  Vdbe* p = begin();
  tavrel3VdbeAddOp2(p, OP_Transaction, 0, 1);
  tavrel3VdbeAddOp2(p, OP_Integer, 41, 1);
  tavrel3VdbeAddOp3(p, OP_SetCookie, 0, 0, 1);
  tavrel3VdbeAddOp3(p, OP_ReadCookie, 0, 2, 0);
  tavrel3VdbeAddOp2(p, OP_ResultRow, 2, 1);
  tavrel3_stmt* s = ready(p, 0, 2, 0, 1);
  EXPECT_EQ("i:41", run(s)[0][0]);
  tavrel3_finalize(s);
  // A legacy statement, so that the step does not try to recompile on TAVREL_SCHEMA.
  p = tavrel3VdbeCreate(db);
  tavrel3VdbeAddOp2(p, OP_Transaction, 0, 0);
  tavrel3VdbeAddOp2(p, OP_VerifyCookie, 0, 40);
  s = ready(p, 0, 1, 0);
  EXPECT_EQ(TAVREL_ERROR, tavrel3_step(s));
  EXPECT_EQ(TAVREL_SCHEMA, tavrel3_reset(s));
  EXPECT_STREQ("database schema has changed", tavrel3_errmsg(db));
  tavrel3_finalize(s);
  p = begin();
  tavrel3VdbeAddOp2(p, OP_Transaction, 0, 0);
  tavrel3VdbeAddOp2(p, OP_VerifyCookie, 0, 41);
  s = ready(p, 0, 1, 0);
  EXPECT_EQ(TAVREL_DONE, runCode(s));
  tavrel3_finalize(s);
}

TEST_F(DataTest, ClearAndDestroyTrees) {
  int root = createTree(false);
  tavrel3_stmt* ins = inserter(root, 1, false);
  for (int i = 0; i < 3; ++i) {
    tavrel3_bind_int64(ins, 1, i);
    ASSERT_EQ(TAVREL_DONE, runCode(ins));
  }
  tavrel3_finalize(ins);
  Vdbe* p = begin();
  tavrel3VdbeAddOp2(p, OP_Transaction, 0, 1);
  tavrel3VdbeAddOp2(p, OP_Integer, 0, 1);
  tavrel3VdbeAddOp3(p, OP_Clear, root, 0, 1);
  tavrel3VdbeAddOp2(p, OP_ResultRow, 1, 1);
  tavrel3_stmt* s = ready(p, 0, 1, 0, 1);
  EXPECT_EQ("i:3", run(s)[0][0]);
  tavrel3_finalize(s);
  EXPECT_EQ(0u, scan(root, 1).size());
  p = begin();
  tavrel3VdbeAddOp2(p, OP_Transaction, 0, 1);
  tavrel3VdbeAddOp3(p, OP_Destroy, root, 1, 0);
  tavrel3VdbeAddOp2(p, OP_ResultRow, 1, 1);
  s = ready(p, 0, 1, 0, 1);
  EXPECT_EQ("i:0", run(s)[0][0]);
  tavrel3_finalize(s);
}

struct HookCall {
  int op;
  std::string db;
  std::string table;
  std::int64_t rowid;
};
void recordHook(void* arg, int op, const char* db, const char* table, std::int64_t rowid) {
  static_cast<std::vector<HookCall>*>(arg)->push_back({op, db ? db : "", table, rowid});
}

TEST_F(DataTest, UpdateHookLastRowidAndChangeCounts) {
  int root = createTree(false);
  std::vector<HookCall> calls;
  tavrel3_update_hook(db, recordHook, &calls);
  Vdbe* p = begin();
  tavrel3VdbeAddOp2(p, OP_Transaction, 0, 1);
  tavrel3VdbeAddOp4(p, OP_OpenWrite, 0, root, 0, reinterpret_cast<const char*>(1), P4_INT32);
  tavrel3VdbeAddOp2(p, OP_Integer, 5, 1);
  tavrel3VdbeAddOp3(p, OP_MakeRecord, 1, 1, 2);
  tavrel3VdbeAddOp2(p, OP_Integer, 77, 3);
  tavrel3VdbeAddOp4(p, OP_Insert, 0, 2, 3, "t1", P4_STATIC);
  tavrel3VdbeChangeP5(p, 0x03);
  tavrel3VdbeAddOp4(p, OP_Insert, 0, 2, 3, "t1", P4_STATIC);  // same key: an UPDATE
  tavrel3VdbeChangeP5(p, 0x05);
  tavrel3VdbeAddOp2(p, OP_Integer, 77, 4);
  tavrel3VdbeAddOp3(p, OP_NotExists, 0, 0, 4);
  tavrel3VdbeAddOp4(p, OP_Delete, 0, 1, 0, "t1", P4_STATIC);
  tavrel3_stmt* s = ready(p, 0, 4, 1);
  tavrel3VdbeCountChanges(s);
  ASSERT_EQ(TAVREL_DONE, runCode(s)) << tavrel3_errmsg(db);
  tavrel3_finalize(s);
  tavrel3_update_hook(db, nullptr, nullptr);
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ(TAVREL_INSERT, calls[0].op);
  EXPECT_EQ(TAVREL_UPDATE, calls[1].op);
  EXPECT_EQ(TAVREL_DELETE, calls[2].op);
  for (const HookCall& c : calls) {
    EXPECT_EQ("main", c.db);
    EXPECT_EQ("t1", c.table);
    EXPECT_EQ(77, c.rowid);
  }
  EXPECT_EQ(77, tavrel3_last_insert_rowid(db));
  EXPECT_EQ(3, tavrel3_changes(db));
  EXPECT_EQ(0u, scan(root, 1).size());
}

TEST_F(DataTest, CommitAndRollbackWaitForOtherStatements) {
  int root = createTree(false);
  tavrel3_stmt* ins = inserter(root, 1, false);
  for (int i = 0; i < 3; ++i) {
    tavrel3_bind_int64(ins, 1, i);
    ASSERT_EQ(TAVREL_DONE, runCode(ins));
  }
  ASSERT_EQ(TAVREL_DONE, exec(OP_AutoCommit, 0, 0));
  // A writing statement stopped at its first row.
  Vdbe* p = begin();
  tavrel3VdbeAddOp2(p, OP_Transaction, 0, 1);
  tavrel3VdbeAddOp4(p, OP_OpenWrite, 0, root, 0, reinterpret_cast<const char*>(1), P4_INT32);
  int rewind = tavrel3VdbeAddOp2(p, OP_Rewind, 0, 0);
  int top = tavrel3VdbeAddOp2(p, OP_Rowid, 0, 1);
  tavrel3VdbeAddOp2(p, OP_ResultRow, 1, 1);
  tavrel3VdbeAddOp2(p, OP_Next, 0, top);
  tavrel3VdbeJumpHere(p, rewind);
  tavrel3_stmt* writer = ready(p, 0, 1, 1, 1);
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(writer));
  EXPECT_EQ(TAVREL_BUSY, exec(OP_AutoCommit, 1, 0));
  EXPECT_STREQ("cannot commit transaction - SQL statements in progress", tavrel3_errmsg(db));
  EXPECT_EQ(TAVREL_BUSY, exec(OP_AutoCommit, 1, 1));
  EXPECT_STREQ("cannot rollback transaction - SQL statements in progress", tavrel3_errmsg(db));
  EXPECT_EQ(TAVREL_BUSY, exec(OP_Savepoint, 0, 0, "s"));
  EXPECT_STREQ("cannot open savepoint - SQL statements in progress", tavrel3_errmsg(db));
  tavrel3_reset(writer);
  tavrel3_finalize(writer);
  EXPECT_EQ(TAVREL_DONE, exec(OP_AutoCommit, 1, 0));
  tavrel3_finalize(ins);
}

// Count answers the entries of a tree several levels deep; NullRow drops the cursor's position,
// so that a Next after it finds no further row.
TEST_F(DataTest, CountAndNullRowOnADeepTable) {
  const std::string payload(200, 'c');
  int root = createTree(false);
  tavrel3_stmt* ins = inserter(root, 1, false);
  ASSERT_EQ(TAVREL_DONE, exec(OP_AutoCommit, 0, 0));
  for (int i = 0; i < 300; ++i) {
    tavrel3_bind_text(ins, 1, payload.c_str(), -1, TAVREL_STATIC);
    ASSERT_EQ(TAVREL_DONE, runCode(ins));
  }
  tavrel3_finalize(ins);
  ASSERT_EQ(TAVREL_DONE, exec(OP_AutoCommit, 1, 0));
  Vdbe* p = begin();
  tavrel3VdbeAddOp2(p, OP_Transaction, 0, 0);
  tavrel3VdbeAddOp4(p, OP_OpenRead, 0, root, 0, reinterpret_cast<const char*>(1), P4_INT32);
  tavrel3VdbeAddOp2(p, OP_Count, 0, 1);
  tavrel3VdbeAddOp2(p, OP_Integer, 0, 2);
  int rewind = tavrel3VdbeAddOp2(p, OP_Rewind, 0, 0);
  tavrel3VdbeAddOp2(p, OP_NullRow, 0, 0);
  int next = tavrel3VdbeAddOp2(p, OP_Next, 0, 0);
  int after = tavrel3VdbeAddOp2(p, OP_ResultRow, 1, 2);
  tavrel3VdbeAddOp2(p, OP_Halt, 0, 0);
  tavrel3VdbeAddOp2(p, OP_Integer, 1, 2);  // Next found a row after NullRow
  tavrel3VdbeAddOp2(p, OP_Goto, 0, after);
  tavrel3VdbeChangeP2(p, next, after + 2);
  tavrel3VdbeJumpHere(p, rewind);
  tavrel3_stmt* s = ready(p, 0, 2, 1, 2);
  Rows rows = run(s);
  tavrel3_finalize(s);
  EXPECT_EQ((Rows{{"i:300", "i:0"}}), rows);
}

// A cursor whose row another statement deleted reads that row as a null row (not as the
// neighbour it was restored to), and its next Next still moves on to that neighbour once; a
// later seek forgets where the restore had left it.
TEST_F(DataTest, ACursorWhoseRowWasDeletedReadsANullRow) {
  int root = createTree(false);
  tavrel3_stmt* ins = inserter(root, 1, false);
  for (int i = 1; i <= 3; ++i) {
    tavrel3_bind_int64(ins, 1, i * 10);
    ASSERT_EQ(TAVREL_DONE, runCode(ins));
  }
  tavrel3_finalize(ins);
  // Reader: Rewind; loop { Column -> ResultRow; Column -> ResultRow; Next }.
  Vdbe* r = begin();
  tavrel3VdbeAddOp2(r, OP_Transaction, 0, 0);
  tavrel3VdbeAddOp4(r, OP_OpenRead, 0, root, 0, reinterpret_cast<const char*>(1), P4_INT32);
  int rewind = tavrel3VdbeAddOp2(r, OP_Rewind, 0, 0);
  int top = tavrel3VdbeAddOp3(r, OP_Column, 0, 0, 1);
  tavrel3VdbeAddOp2(r, OP_ResultRow, 1, 1);
  tavrel3VdbeAddOp3(r, OP_Column, 0, 0, 1);
  tavrel3VdbeAddOp2(r, OP_ResultRow, 1, 1);
  tavrel3VdbeAddOp2(r, OP_Next, 0, top);
  tavrel3VdbeJumpHere(r, rewind);
  tavrel3_stmt* reader = ready(r, 0, 1, 1, 1);
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(reader));
  EXPECT_EQ("i:10", show(reader, 0));
  // Another statement deletes row 1, the reader's row.
  Vdbe* d = begin();
  tavrel3VdbeAddOp2(d, OP_Transaction, 0, 1);
  tavrel3VdbeAddOp4(d, OP_OpenWrite, 0, root, 0, reinterpret_cast<const char*>(1), P4_INT32);
  tavrel3VdbeAddOp2(d, OP_Integer, 1, 1);
  int notExists = tavrel3VdbeAddOp3(d, OP_NotExists, 0, 0, 1);
  tavrel3VdbeAddOp2(d, OP_Delete, 0, 1);
  tavrel3VdbeJumpHere(d, notExists);
  tavrel3_stmt* del = ready(d, 0, 1, 1);
  ASSERT_EQ(TAVREL_DONE, runCode(del));
  tavrel3_finalize(del);
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(reader));
  EXPECT_EQ("n", show(reader, 0));  // the deleted row, not row 2's value
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(reader));
  EXPECT_EQ("i:20", show(reader, 0));  // Next went on to row 2, once
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(reader));
  EXPECT_EQ("i:20", show(reader, 0));
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(reader));
  EXPECT_EQ("i:30", show(reader, 0));
  tavrel3_finalize(reader);
}

// A special error (here an I/O error a Halt reports) rolls the whole transaction back under
// the other statements of the connection: their cursors answer TAVREL_ABORT from then on
// instead of reading on over pages the rollback replaced.
TEST_F(DataTest, ASpecialErrorTripsTheCursorsOfTheOtherStatements) {
  int root = createTree(false);
  tavrel3_stmt* ins = inserter(root, 1, false);
  for (int i = 0; i < 5; ++i) {
    tavrel3_bind_int64(ins, 1, i);
    ASSERT_EQ(TAVREL_DONE, runCode(ins));
  }
  tavrel3_finalize(ins);
  struct Case {
    int code;
    int action;
    bool inTransaction;
    int readerAnswer;
  };
  const Case cases[] = {
      {TAVREL_IOERR, OE_Abort, false, TAVREL_ABORT},
      {TAVREL_FULL, OE_Abort, false, TAVREL_ABORT},
      {TAVREL_CONSTRAINT, OE_Abort, false, TAVREL_ROW},  // not special: the reader goes on
      {TAVREL_CONSTRAINT, OE_Abort, true, TAVREL_ROW},
      {TAVREL_CONSTRAINT, OE_Rollback, true, TAVREL_ABORT},  // ends the whole transaction
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " action " << c.action);
    if (c.inTransaction) ASSERT_EQ(TAVREL_DONE, exec(OP_AutoCommit, 0, 0));
    Vdbe* r = begin();
    tavrel3VdbeAddOp2(r, OP_Transaction, 0, 0);
    tavrel3VdbeAddOp4(r, OP_OpenRead, 0, root, 0, reinterpret_cast<const char*>(1), P4_INT32);
    int rewind = tavrel3VdbeAddOp2(r, OP_Rewind, 0, 0);
    int top = tavrel3VdbeAddOp2(r, OP_Rowid, 0, 1);
    tavrel3VdbeAddOp2(r, OP_ResultRow, 1, 1);
    tavrel3VdbeAddOp2(r, OP_Next, 0, top);
    tavrel3VdbeJumpHere(r, rewind);
    tavrel3_stmt* reader = ready(r, 0, 1, 1, 1);
    ASSERT_EQ(TAVREL_ROW, tavrel3_step(reader));
    Vdbe* w = begin();
    tavrel3VdbeAddOp2(w, OP_Transaction, 0, 1);
    tavrel3VdbeAddOp2(w, OP_Halt, c.code, c.action);
    tavrel3_stmt* writer = ready(w, 0, 1, 0);
    EXPECT_EQ(c.code, tavrel3_step(writer));
    tavrel3_finalize(writer);
    EXPECT_EQ(c.readerAnswer, tavrel3_step(reader));
    tavrel3_finalize(reader);
    if (!db->autoCommit) ASSERT_EQ(TAVREL_DONE, exec(OP_AutoCommit, 1, 0));
  }
  EXPECT_EQ(5u, scan(root, 1).size());
}

// A failed statement inside a transaction that had changed the in-memory schema drops that
// schema (to be read again from the file) and keeps the mark for the transaction's rollback.
TEST_F(DataTest, AFailedRunAfterSchemaChangesResetsTheSchema) {
  ASSERT_EQ(TAVREL_DONE, exec(OP_AutoCommit, 0, 0));
  Schema* schema = db->databases[0].schema;
  ASSERT_NE(nullptr, schema);
  struct Case {
    int code;
    bool reset;
  };
  const Case cases[] = {{TAVREL_OK, false}, {TAVREL_CONSTRAINT, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    schema->flags |= DB_SchemaLoaded;
    db->flags |= TAVREL_InternChanges;
    Vdbe* p = begin();
    tavrel3VdbeAddOp2(p, OP_Transaction, 0, 1);
    tavrel3VdbeAddOp2(p, OP_Halt, c.code, OE_Abort);
    tavrel3_stmt* s = ready(p, 0, 1, 0);
    runCode(s);
    tavrel3_finalize(s);
    EXPECT_EQ(c.reset, (schema->flags & DB_SchemaLoaded) == 0);
    EXPECT_TRUE(db->flags & TAVREL_InternChanges);
  }
  db->flags &= ~TAVREL_InternChanges;
  ASSERT_EQ(TAVREL_DONE, exec(OP_AutoCommit, 1, 1));
}

// Sum of column 0 over the table, "err" when it cannot be read.
std::int64_t sumOf(const Rows& rows) {
  std::int64_t sum = 0;
  for (const auto& r : rows) sum += std::stoll(r[1].substr(2));
  return sum;
}

TEST_F(DataTest, FaultsDuringAnUpdateLeaveTheOldOrTheNewRows) {
  constexpr int kRows = 60;
  const std::string payload(300, 'p');  // several pages of rows
  int root = createTree(false);
  tavrel3_stmt* ins = inserter(root, 2, false);
  for (int i = 0; i < kRows; ++i) {
    tavrel3_bind_int64(ins, 1, 1);
    tavrel3_bind_text(ins, 2, payload.c_str(), -1, TAVREL_STATIC);
    ASSERT_EQ(TAVREL_DONE, runCode(ins));
  }
  tavrel3_finalize(ins);
  ASSERT_EQ(kRows, sumOf(scan(root, 1)));
  for (FaultMode mode : {FaultMode::IoError, FaultMode::DiskFull, FaultMode::Crash}) {
    bool finished = false;
    for (int n = 0; n < 2000 && !finished; ++n) {
      SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(mode) << " fault at " << n);
      FaultVfs fault({.failAt = n, .mode = mode});
      reopen(fault.vfs());
      // Every rowid into a set first, then each row rewritten with the value 2.
      Vdbe* p = begin();
      tavrel3VdbeAddOp2(p, OP_Transaction, 0, 1);
      tavrel3VdbeAddOp4(p, OP_OpenWrite, 0, root, 0, reinterpret_cast<const char*>(2), P4_INT32);
      int rewind = tavrel3VdbeAddOp2(p, OP_Rewind, 0, 0);
      int top = tavrel3VdbeAddOp2(p, OP_Rowid, 0, 1);
      tavrel3VdbeAddOp2(p, OP_RowSetAdd, 6, 1);
      tavrel3VdbeAddOp2(p, OP_Next, 0, top);
      tavrel3VdbeJumpHere(p, rewind);
      int read = tavrel3VdbeAddOp3(p, OP_RowSetRead, 6, 0, 1);
      tavrel3VdbeAddOp2(p, OP_Integer, 2, 2);
      tavrel3VdbeAddOp4(p, OP_String8, 0, 3, 0, payload.c_str(), P4_STATIC);
      tavrel3VdbeAddOp3(p, OP_MakeRecord, 2, 2, 4);
      tavrel3VdbeAddOp3(p, OP_Insert, 0, 4, 1);
      tavrel3VdbeAddOp2(p, OP_Goto, 0, read);
      tavrel3VdbeJumpHere(p, read);
      tavrel3_stmt* s = ready(p, 0, 6, 1);
      int rc = runCode(s);
      tavrel3_finalize(s);
      finished = !fault.fired();
      reopen();  // the real file system: a hot journal is rolled back here
      std::int64_t sum = sumOf(scan(root, 1));
      EXPECT_TRUE(sum == kRows || sum == 2 * kRows) << "sum " << sum << " rc " << rc;
      if (rc == TAVREL_DONE) EXPECT_EQ(2 * kRows, sum) << "rc " << rc;
      if (sum == 2 * kRows) {
        // Put the old rows back for the next round.
        Vdbe* q = begin();
        tavrel3VdbeAddOp2(q, OP_Transaction, 0, 1);
        tavrel3VdbeAddOp4(q, OP_OpenWrite, 0, root, 0, reinterpret_cast<const char*>(2),
                          P4_INT32);
        int rw = tavrel3VdbeAddOp2(q, OP_Rewind, 0, 0);
        int t = tavrel3VdbeAddOp2(q, OP_Rowid, 0, 1);
        tavrel3VdbeAddOp2(q, OP_RowSetAdd, 6, 1);
        tavrel3VdbeAddOp2(q, OP_Next, 0, t);
        tavrel3VdbeJumpHere(q, rw);
        int rd = tavrel3VdbeAddOp3(q, OP_RowSetRead, 6, 0, 1);
        tavrel3VdbeAddOp2(q, OP_Integer, 1, 2);
        tavrel3VdbeAddOp4(q, OP_String8, 0, 3, 0, payload.c_str(), P4_STATIC);
        tavrel3VdbeAddOp3(q, OP_MakeRecord, 2, 2, 4);
        tavrel3VdbeAddOp3(q, OP_Insert, 0, 4, 1);
        tavrel3VdbeAddOp2(q, OP_Goto, 0, rd);
        tavrel3VdbeJumpHere(q, rd);
        tavrel3_stmt* back = ready(q, 0, 6, 1);
        ASSERT_EQ(TAVREL_DONE, runCode(back)) << tavrel3_errmsg(db);
        tavrel3_finalize(back);
      }
    }
    EXPECT_TRUE(finished) << "more than 2000 calls";
  }
}

TEST_F(DataTest, BusyLocksAreRetriedFromTheSameInstruction) {
  int root = createTree(false);
  // A second connection to the same file.
  Connection* other = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3_open(":memory:", &other));
  Btree* otherBt = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeFactory(other, tavrel3_vfs_find(nullptr), path.c_str(), 0, 100,
                                           TAVREL_OPEN_READWRITE | TAVREL_OPEN_MAIN_DB, &otherBt));
  AttachedDb* otherMain = &other->databases[0];
  if (otherMain->btree != nullptr) ASSERT_EQ(TAVREL_OK, tavrel3BtreeClose(otherMain->btree));
  otherMain->btree = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3SchemaSetMainBtree(other, otherBt));

  // The other connection reads and stops at its first row: it holds a shared lock.
  tavrel3_stmt* ins = inserter(root, 1, false);
  tavrel3_bind_int64(ins, 1, 1);
  ASSERT_EQ(TAVREL_DONE, runCode(ins));
  Vdbe* r = tavrel3VdbeCreate(other);
  tavrel3VdbeAddOp2(r, OP_Transaction, 0, 0);
  tavrel3VdbeAddOp4(r, OP_OpenRead, 0, root, 0, reinterpret_cast<const char*>(1), P4_INT32);
  int rewind = tavrel3VdbeAddOp2(r, OP_Rewind, 0, 0);
  int top = tavrel3VdbeAddOp2(r, OP_Rowid, 0, 1);
  tavrel3VdbeAddOp2(r, OP_ResultRow, 1, 1);
  tavrel3VdbeAddOp2(r, OP_Next, 0, top);
  tavrel3VdbeJumpHere(r, rewind);
  tavrel3VdbeAddOp2(r, OP_Halt, 0, 0);
  tavrel3VdbeSetNumCols(r, 1);
  tavrel3VdbeMakeReady(r, 0, 1, 1, 0);
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(r));

  // This connection's insert writes but cannot commit while the reader holds its lock: the
  // step answers busy, and the next step retries the commit alone.
  tavrel3_bind_int64(ins, 1, 2);
  EXPECT_EQ(TAVREL_ROW, tavrel3_step(ins));  // its rowid, before the halt commits
  EXPECT_EQ(TAVREL_BUSY, tavrel3_step(ins));
  EXPECT_EQ(TAVREL_BUSY, tavrel3_step(ins));
  EXPECT_EQ(TAVREL_DONE, tavrel3_step(r));
  tavrel3_reset(r);
  EXPECT_EQ(TAVREL_DONE, tavrel3_step(ins));
  tavrel3_reset(ins);
  EXPECT_EQ(2u, scan(root, 1).size());

  // The other connection's write waits while this one holds a write transaction.
  ASSERT_EQ(TAVREL_DONE, exec(OP_AutoCommit, 0, 0));
  tavrel3_bind_int64(ins, 1, 3);
  ASSERT_EQ(TAVREL_DONE, runCode(ins));
  Vdbe* w = tavrel3VdbeCreate(other);
  tavrel3VdbeAddOp2(w, OP_Transaction, 0, 1);
  tavrel3VdbeAddOp2(w, OP_Integer, 9, 1);
  tavrel3VdbeAddOp2(w, OP_ResultRow, 1, 1);
  tavrel3VdbeAddOp2(w, OP_Halt, 0, 0);
  tavrel3VdbeSetNumCols(w, 1);
  tavrel3VdbeMakeReady(w, 0, 1, 0, 0);
  EXPECT_EQ(TAVREL_BUSY, tavrel3_step(w));
  ASSERT_EQ(TAVREL_DONE, exec(OP_AutoCommit, 1, 0));
  EXPECT_EQ(TAVREL_ROW, tavrel3_step(w));
  EXPECT_EQ(TAVREL_DONE, tavrel3_step(w));
  tavrel3_finalize(w);
  tavrel3_finalize(r);
  tavrel3_finalize(ins);
  EXPECT_EQ(TAVREL_OK, tavrel3_close(other));
  EXPECT_EQ(3u, scan(root, 1).size());
}

TEST_F(DataTest, IntegrityCheckPageCountAndTooBigRows) {
  int root = createTree(false);
  tavrel3_stmt* ins = inserter(root, 1, false);
  tavrel3_bind_zeroblob(ins, 1, 5000);  // the zeros reach the tree as a count
  ASSERT_EQ(TAVREL_DONE, runCode(ins));
  tavrel3_finalize(ins);
  Vdbe* p = begin();
  tavrel3VdbeAddOp2(p, OP_Transaction, 0, 0);
  tavrel3VdbeAddOp2(p, OP_Integer, 1, 1);
  tavrel3VdbeAddOp2(p, OP_Integer, root, 2);
  tavrel3VdbeAddOp2(p, OP_Integer, 10, 3);
  tavrel3VdbeAddOp3(p, OP_IntegrityCk, 1, 2, 3);
  tavrel3VdbeAddOp2(p, OP_Pagecount, 0, 2);
  tavrel3VdbeAddOp2(p, OP_ResultRow, 1, 3);
  tavrel3_stmt* s = ready(p, 0, 3, 0, 3);
  Rows rows = run(s);
  tavrel3_finalize(s);
  ASSERT_EQ(1u, rows.size()) << tavrel3_errmsg(db);
  EXPECT_EQ("n", rows[0][0]);  // no problems found
  EXPECT_GE(std::stoi(rows[0][1].substr(2)), 6);  // the blob spans overflow pages
  EXPECT_EQ("i:10", rows[0][2]);
  Rows got = scan(root, 1);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(std::string("b:") + std::string(10000, '0'), got[0][1]);
  // A row longer than the length limit is refused on reading.
  tavrel3_limit(db, TAVREL_LIMIT_LENGTH, 1000);
  p = begin();
  tavrel3VdbeAddOp2(p, OP_Transaction, 0, 0);
  tavrel3VdbeAddOp4(p, OP_OpenRead, 0, root, 0, reinterpret_cast<const char*>(1), P4_INT32);
  tavrel3VdbeAddOp2(p, OP_Rewind, 0, 0);
  tavrel3VdbeAddOp3(p, OP_Column, 0, 0, 1);
  tavrel3VdbeAddOp2(p, OP_ResultRow, 1, 1);
  s = ready(p, 0, 1, 1, 1);
  EXPECT_EQ(TAVREL_TOOBIG, runCode(s));
  EXPECT_STREQ("string or blob too big", tavrel3_errmsg(db));
  tavrel3_finalize(s);
}

// Further files attached as databases 2, 3, ...: one transaction over several files commits
// through a master journal.
class MultiFileTest : public DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    attachFiles(1);
  }
  // Attaches `count` further files (aux1.db, ...) as databases 2.., growing the array as
  // ATTACH would.
  void attachFiles(int count) {
    closeAttached();
    if (db->databaseCount < 2 + count) {
      auto* grown = static_cast<AttachedDb*>(
          tavrel3DbMallocZero(nullptr, (2 + count) * sizeof(AttachedDb)));
      ASSERT_NE(nullptr, grown);
      std::memcpy(grown, db->databases, db->databaseCount * sizeof(AttachedDb));
      for (int i = db->databaseCount; i < 2 + count; ++i) {
        grown[i].name = tavrel3DbStrDup(nullptr, ("aux" + std::to_string(i - 1)).c_str());
      }
      tavrel3DbFree(nullptr, db->databases);
      db->databases = grown;
      db->databaseCount = 2 + count;
    }
    attached = count;
    openAttached();
  }
  std::string attachedPath(int iDb) const {
    return dir.file("aux" + std::to_string(iDb - 1) + ".db");
  }
  void openAttached(Vfs* vfs = nullptr) {
    for (int iDb = 2; iDb < 2 + attached; ++iDb) {
      Btree* b = nullptr;
      int rc = tavrel3BtreeFactory(db, vfs ? vfs : tavrel3_vfs_find(nullptr),
                                   attachedPath(iDb).c_str(), 0, 100,
                                   TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE | TAVREL_OPEN_MAIN_DB,
                                   &b);
      if (vfs == nullptr) ASSERT_EQ(TAVREL_OK, rc);
      db->databases[iDb].btree = rc == TAVREL_OK ? b : nullptr;
      db->databases[iDb].schema = rc == TAVREL_OK ? tavrel3SchemaGet(db, b) : nullptr;
    }
  }
  void closeAttached() {
    for (int iDb = 2; iDb < db->databaseCount; ++iDb) {
      AttachedDb* aux = &db->databases[iDb];
      if (aux->btree != nullptr) EXPECT_EQ(TAVREL_OK, tavrel3BtreeClose(aux->btree));
      aux->btree = nullptr;
      aux->schema = nullptr;
    }
  }
  void reopenAll(Vfs* vfs = nullptr) {
    closeAttached();
    reopen(vfs);
    openAttached(vfs);
  }
  std::vector<int> files() const {
    std::vector<int> out{0};
    for (int iDb = 2; iDb < 2 + attached; ++iDb) out.push_back(iDb);
    return out;
  }
  // BEGIN; one row into each file (roots[k] for files()[k]); COMMIT. The code of the COMMIT.
  int writeAll(const std::vector<int>& roots, std::int64_t value) {
    int rc = exec(OP_AutoCommit, 0, 0);
    if (rc != TAVREL_DONE) return rc;
    std::vector<int> dbs = files();
    for (std::size_t k = 0; k < dbs.size(); ++k) {
      tavrel3_stmt* s = inserter(roots[k], 1, false, dbs[k]);
      tavrel3_bind_int64(s, 1, value);
      rc = runCode(s);
      tavrel3_finalize(s);
      if (rc != TAVREL_DONE) {
        (void)exec(OP_AutoCommit, 1, 1);
        return rc;
      }
    }
    rc = exec(OP_AutoCommit, 1, 0);
    if (rc != TAVREL_DONE && !db->autoCommit) (void)exec(OP_AutoCommit, 1, 1);
    return rc;
  }
  int writeBoth(int rootMain, int rootAux, std::int64_t value) {
    return writeAll({rootMain, rootAux}, value);
  }
  void reopenBoth(Vfs* vfs = nullptr) { reopenAll(vfs); }
  void closeSecond() { closeAttached(); }
  void openSecond() { openAttached(); }
  // Names of the master journals in the test directory.
  std::vector<std::string> masters() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().filename().string().find("-mj") != std::string::npos) {
        out.push_back(entry.path().string());
      }
    }
    return out;
  }
  int attached = 0;
};

// The master-journal name recorded at the end of a journal file, "" when it has none (the
// record: name, 4-byte length, 4-byte checksum, 8 magic bytes).
std::string masterNamedBy(const std::string& journal) {
  std::string j = readWholeFile(journal);
  static const unsigned char kMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  if (j.size() < 16 || std::memcmp(j.data() + j.size() - 8, kMagic, 8) != 0) return "";
  auto at = [&](std::size_t o) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(j[o])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(j[o + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(j[o + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(j[o + 3]));
  };
  std::uint32_t n = at(j.size() - 16);
  if (n == 0 || n + 16 > j.size()) return "";
  return j.substr(j.size() - 16 - n, n);
}

TEST_F(MultiFileTest, OneTransactionOverTwoFilesCommitsBothOrNeither) {
  int rootMain = createTree(false, 0);
  int rootAux = createTree(false, 2);
  ASSERT_EQ(TAVREL_DONE, writeBoth(rootMain, rootAux, 1)) << tavrel3_errmsg(db);
  reopenBoth();
  EXPECT_EQ(1u, scan(rootMain, 1, {}, 0).size());
  EXPECT_EQ(1u, scan(rootAux, 1, {}, 2).size());
  for (FaultMode mode : {FaultMode::IoError, FaultMode::Crash}) {
    bool finished = false;
    for (int n = 0; n < 2000 && !finished; ++n) {
      SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(mode) << " fault at " << n);
      std::size_t before = scan(rootMain, 1, {}, 0).size();
      ASSERT_EQ(before, scan(rootAux, 1, {}, 2).size());
      int rc;
      {
        FaultVfs fault({.failAt = n, .mode = mode});
        reopenBoth(fault.vfs());
        rc = writeBoth(rootMain, rootAux, n);
        finished = !fault.fired();
        closeSecond();
        closeFile();
      }
      openFile();
      openSecond();  // the real file system: hot journals are rolled back here
      std::size_t afterMain = scan(rootMain, 1, {}, 0).size();
      std::size_t afterAux = scan(rootAux, 1, {}, 2).size();
      EXPECT_EQ(afterMain, afterAux) << "rc " << rc;
      EXPECT_TRUE(afterMain == before || afterMain == before + 1);
      if (rc == TAVREL_DONE) EXPECT_EQ(before + 1, afterMain);
    }
    EXPECT_TRUE(finished) << "more than 2000 calls";
  }
  // A successful commit leaves no master journal behind (a crash above may have orphaned one
  // that no journal had named yet).
  std::size_t left = masters().size();
  ASSERT_EQ(TAVREL_DONE, writeBoth(rootMain, rootAux, 7));
  EXPECT_EQ(left, masters().size());
}

// A commit over two and over three files failing at any step (I/O error, full disk, crash)
// leaves every file old or every file new, and no master journal that no journal names: one
// that no hot journal needs would lie about forever.
TEST_F(MultiFileTest, AFailedCommitLeavesNoMasterJournalThatNoJournalNames) {
  for (int extra : {1, 2}) {
    attachFiles(extra);
    std::vector<int> roots;
    for (int iDb : files()) roots.push_back(createTree(false, iDb));
    // The last plan keeps failing every write, sync and truncation after the first fault, so
    // that rollbacks fail too and leave hot journals that still need their master journal.
    const FaultPlan plans[] = {
        {.mode = FaultMode::IoError},
        {.mode = FaultMode::DiskFull},
        {.mode = FaultMode::Crash},
        {.kinds = kFaultWrite | kFaultSync | kFaultTruncate,
         .mode = FaultMode::IoError,
         .persist = true},
    };
    for (const FaultPlan& base : plans) {
      FaultMode mode = base.mode;
      bool finished = false;
      int keptForAJournal = 0;  // rounds that left a master journal a hot journal needs
      for (int n = 0; n < 3000 && !finished; ++n) {
        SCOPED_TRACE(testing::Message() << extra + 1 << " files, mode " << static_cast<int>(mode)
                                        << (base.persist ? " persisting" : "") << ", fault at "
                                        << n);
        std::vector<int> dbs = files();
        std::size_t before = scan(roots[0], 1, {}, 0).size();
        for (std::size_t k = 1; k < dbs.size(); ++k) {
          ASSERT_EQ(before, scan(roots[k], 1, {}, dbs[k]).size());
        }
        // Every master journal left must be named by a journal that is still there.
        auto checkMasters = [&](const char* when) {
          for (const std::string& m : masters()) {
            bool named = false;
            for (int iDb : dbs) {
              std::string db = iDb == 0 ? path : attachedPath(iDb);
              named = named || masterNamedBy(db + "-journal") == m;
            }
            EXPECT_TRUE(named) << when << ": no journal names " << m;
          }
        };
        int rc;
        {
          FaultPlan plan = base;
          plan.failAt = n;
          FaultVfs fault(plan);
          reopenAll(fault.vfs());
          rc = writeAll(roots, n);
          finished = !fault.fired();
          if (mode != FaultMode::Crash) checkMasters("after the commit");
          closeAttached();
          closeFile();
          if (mode != FaultMode::Crash) checkMasters("after closing");
          if (!masters().empty()) ++keptForAJournal;
        }
        reopenAll();  // the real file system: hot journals are rolled back here
        std::size_t after = scan(roots[0], 1, {}, 0).size();
        for (std::size_t k = 1; k < dbs.size(); ++k) {
          EXPECT_EQ(after, scan(roots[k], 1, {}, dbs[k]).size()) << "file " << k << " rc " << rc;
        }
        EXPECT_TRUE(after == before || after == before + 1) << "rc " << rc;
        if (rc == TAVREL_DONE) EXPECT_EQ(before + 1, after);
        // Recovery removed every master journal a journal named; a crash may orphan one that
        // no journal had named yet, which names no live journal either.
        if (mode != FaultMode::Crash) EXPECT_TRUE(masters().empty());
        for (const std::string& m : masters()) std::filesystem::remove(m);
      }
      EXPECT_TRUE(finished) << "more than 3000 calls";
      if (base.persist) EXPECT_GT(keptForAJournal, 0) << "no rollback failed";
    }
  }
}

}  // namespace

TEST_F(SeekTest, LastAndPrevWalkBackwards) {
  int empty = createTree(false);
  for (int root : {table, empty}) {
    SCOPED_TRACE(root);
    Vdbe* p = begin();
    tavrel3VdbeAddOp2(p, OP_Transaction, 0, 0);
    tavrel3VdbeAddOp4(p, OP_OpenRead, 0, root, 0, reinterpret_cast<const char*>(1), P4_INT32);
    int last = tavrel3VdbeAddOp2(p, OP_Last, 0, 0);
    int top = tavrel3VdbeAddOp2(p, OP_Rowid, 0, 1);
    tavrel3VdbeAddOp3(p, OP_Column, 0, 0, 2);
    tavrel3VdbeAddOp2(p, OP_ResultRow, 1, 2);
    tavrel3VdbeAddOp2(p, OP_Prev, 0, top);
    tavrel3VdbeJumpHere(p, last);
    tavrel3_stmt* s = ready(p, 0, 2, 1, 2);
    Rows want;
    if (root == table) {
      for (int i = 5; i >= 1; --i) want.push_back({"i:" + std::to_string(i), "i:" + std::to_string(i * 10)});
    }
    EXPECT_EQ(want, run(s));
    tavrel3_finalize(s);
  }
}

// Seek only records its target; the first Rowid or Column moves the cursor there, on to the
// next row when the target is missing, and to no row at all past the last one. A Next after a
// pending seek steps on from the target.
TEST_F(DataTest, DeferredSeeksLandWhenTheRowIsFirstRead) {
  int root = createTree(false);
  tavrel3_stmt* ins = inserter(root, 1, true);
  for (int rowid : {2, 4, 6}) {
    tavrel3_bind_int64(ins, 1, rowid * 10);
    tavrel3_bind_int64(ins, 2, rowid);
    ASSERT_EQ(TAVREL_DONE, runCode(ins));
  }
  tavrel3_finalize(ins);
  for (bool thenNext : {false, true}) {
    Vdbe* p = begin();
    tavrel3VdbeAddOp2(p, OP_Transaction, 0, 0);
    tavrel3VdbeAddOp4(p, OP_OpenRead, 0, root, 0, reinterpret_cast<const char*>(1), P4_INT32);
    tavrel3VdbeAddOp3(p, OP_Variable, 1, 1, 1);
    tavrel3VdbeAddOp2(p, OP_Rewind, 0, 0);  // somewhere else first: the seek must move it
    tavrel3VdbeAddOp2(p, OP_Seek, 0, 1);
    int next = thenNext ? tavrel3VdbeAddOp2(p, OP_Next, 0, 0) : 0;
    if (thenNext) tavrel3VdbeChangeP2(p, next, next + 1);
    tavrel3VdbeAddOp2(p, OP_Rowid, 0, 2);
    tavrel3VdbeAddOp3(p, OP_Column, 0, 0, 3);
    tavrel3VdbeAddOp2(p, OP_ResultRow, 2, 2);
    tavrel3_stmt* s = ready(p, 1, 3, 1, 2);
    struct Case {
      int target;
      Rows plain;      // Rowid and Column right after the seek
      Rows afterNext;  // after a Next
    };
    const Case cases[] = {
        {4, {{"i:4", "i:40"}}, {{"i:6", "i:60"}}},
        {3, {{"i:4", "i:40"}}, {{"i:6", "i:60"}}},
        {1, {{"i:2", "i:20"}}, {{"i:4", "i:40"}}},
        {9, {{"n", "n"}}, {{"n", "n"}}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.target << (thenNext ? " then Next" : ""));
      tavrel3_bind_int64(s, 1, c.target);
      EXPECT_EQ(thenNext ? c.afterNext : c.plain, run(s));
    }
    tavrel3_finalize(s);
  }
}

// NullRow after a Seek whose move is still pending: the cursor reads a null row, rowid included.
TEST_F(SeekTest, NullRowCancelsAPendingSeek) {
  Vdbe* p = begin();
  tavrel3VdbeAddOp2(p, OP_Transaction, 0, 0);
  tavrel3VdbeAddOp4(p, OP_OpenRead, 0, table, 0, reinterpret_cast<const char*>(1), P4_INT32);
  tavrel3VdbeAddOp2(p, OP_Integer, 3, 1);
  tavrel3VdbeAddOp2(p, OP_Seek, 0, 1);
  tavrel3VdbeAddOp1(p, OP_NullRow, 0);
  tavrel3VdbeAddOp2(p, OP_Rowid, 0, 2);
  tavrel3VdbeAddOp3(p, OP_Column, 0, 0, 3);
  tavrel3VdbeAddOp2(p, OP_ResultRow, 2, 2);
  tavrel3_stmt* s = ready(p, 0, 3, 1, 2);
  EXPECT_EQ((Rows{{"n", "n"}}), run(s));
  tavrel3_finalize(s);
}

// The decoded header a cursor keeps for its row is dropped when another cursor changes the
// tree: the second Column reads the new row, not the cached offsets into the old one.
TEST_F(SeekTest, TheRowCacheFollowsChangesMadeThroughAnotherCursor) {
  Vdbe* p = begin();
  tavrel3VdbeAddOp2(p, OP_Transaction, 0, 1);
  tavrel3VdbeAddOp4(p, OP_OpenWrite, 0, table, 0, reinterpret_cast<const char*>(1), P4_INT32);
  tavrel3VdbeAddOp4(p, OP_OpenWrite, 1, table, 0, reinterpret_cast<const char*>(1), P4_INT32);
  tavrel3VdbeAddOp2(p, OP_Rewind, 0, 0);
  tavrel3VdbeAddOp3(p, OP_Column, 0, 0, 1);
  tavrel3VdbeAddOp4(p, OP_String8, 0, 3, 0, "a longer value than before", P4_STATIC);
  tavrel3VdbeAddOp3(p, OP_MakeRecord, 3, 1, 4);
  tavrel3VdbeAddOp2(p, OP_Integer, 1, 5);
  tavrel3VdbeAddOp3(p, OP_Insert, 1, 4, 5);  // replaces row 1 under cursor 0
  tavrel3VdbeAddOp3(p, OP_Column, 0, 0, 2);
  tavrel3VdbeAddOp2(p, OP_ResultRow, 1, 2);
  tavrel3_stmt* s = ready(p, 0, 5, 2, 2);
  EXPECT_EQ((Rows{{"i:10", "t:a longer value than before"}}), run(s));
  tavrel3_finalize(s);
}

TEST_F(SeekTest, NotFoundAndIndexComparisonsAtBothP5Values) {
  // NotFound looks for the whole entry (no prefix match, unlike Found).
  for (int rowid : {3, 4}) {
    SCOPED_TRACE(rowid);
    Vdbe* p = begin();
    tavrel3VdbeAddOp2(p, OP_Transaction, 0, 0);
    tavrel3VdbeAddOp4(p, OP_OpenRead, 0, index, 0, reinterpret_cast<const char*>(keyInfo()),
                      P4_KEYINFO);
    tavrel3VdbeAddOp2(p, OP_Integer, 30, 4);
    tavrel3VdbeAddOp2(p, OP_Integer, rowid, 5);
    tavrel3VdbeAddOp3(p, OP_MakeRecord, 4, 2, 2);
    int notFound = tavrel3VdbeAddOp3(p, OP_NotFound, 0, 0, 2);
    tavrel3VdbeAddOp4(p, OP_String8, 0, 3, 0, "present", P4_STATIC);
    tavrel3VdbeAddOp2(p, OP_ResultRow, 3, 1);
    tavrel3VdbeAddOp2(p, OP_Halt, 0, 0);
    tavrel3VdbeJumpHere(p, notFound);
    tavrel3VdbeAddOp4(p, OP_String8, 0, 3, 0, "absent", P4_STATIC);
    tavrel3VdbeAddOp2(p, OP_ResultRow, 3, 1);
    tavrel3_stmt* s = ready(p, 0, 5, 1, 1);
    EXPECT_EQ(rowid == 3 ? "t:present" : "t:absent", run(s)[0][0]);
    tavrel3_finalize(s);
  }
  // The cursor stands on entry (30, 3); the key is compared without the entry's rowid.
  struct Case {
    int opcode;
    int key;
    int p5;
    bool jumps;
  };
  const Case cases[] = {
      {OP_IdxLT, 30, 0, false}, {OP_IdxLT, 30, 1, true},  {OP_IdxLT, 31, 0, true},
      {OP_IdxLT, 29, 1, false}, {OP_IdxGE, 30, 0, true},  {OP_IdxGE, 30, 1, false},
      {OP_IdxGE, 29, 1, true},  {OP_IdxGE, 31, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << tavrel3OpcodeName(c.opcode) << " " << c.key << " p5 "
                                    << c.p5);
    Vdbe* p = begin();
    tavrel3VdbeAddOp2(p, OP_Transaction, 0, 0);
    tavrel3VdbeAddOp4(p, OP_OpenRead, 0, index, 0, reinterpret_cast<const char*>(keyInfo()),
                      P4_KEYINFO);
    tavrel3VdbeAddOp2(p, OP_Integer, 30, 1);
    tavrel3VdbeAddOp4(p, OP_SeekGe, 0, 0, 1, reinterpret_cast<const char*>(1), P4_INT32);
    tavrel3VdbeAddOp2(p, OP_Integer, c.key, 2);
    int cmp = tavrel3VdbeAddOp4(p, c.opcode, 0, 0, 2, reinterpret_cast<const char*>(1),
                                P4_INT32);
    tavrel3VdbeChangeP5(p, static_cast<std::uint8_t>(c.p5));
    tavrel3VdbeAddOp4(p, OP_String8, 0, 3, 0, "falls", P4_STATIC);
    tavrel3VdbeAddOp2(p, OP_ResultRow, 3, 1);
    tavrel3VdbeAddOp2(p, OP_Halt, 0, 0);
    tavrel3VdbeJumpHere(p, cmp);
    tavrel3VdbeAddOp4(p, OP_String8, 0, 3, 0, "jumps", P4_STATIC);
    tavrel3VdbeAddOp2(p, OP_ResultRow, 3, 1);
    tavrel3_stmt* s = ready(p, 0, 3, 1, 1);
    EXPECT_EQ(c.jumps ? "t:jumps" : "t:falls", run(s).at(0).at(0));
    tavrel3_finalize(s);
  }
}

// RowData and RowKey hand out exactly the record MakeRecord built; Affinity converts in place;
// a closed cursor's Next falls through.
TEST_F(SeekTest, RowDataRowKeyAffinityAndClose) {
  Vdbe* p = begin();
  tavrel3VdbeAddOp2(p, OP_Transaction, 0, 0);
  tavrel3VdbeAddOp4(p, OP_OpenRead, 0, table, 0, reinterpret_cast<const char*>(1), P4_INT32);
  tavrel3VdbeAddOp4(p, OP_OpenRead, 1, index, 0, reinterpret_cast<const char*>(keyInfo()),
                    P4_KEYINFO);
  tavrel3VdbeAddOp2(p, OP_Integer, 3, 1);
  tavrel3VdbeAddOp3(p, OP_NotExists, 0, 0, 1);
  tavrel3VdbeAddOp2(p, OP_RowData, 0, 2);       // r2: row 3's record
  tavrel3VdbeAddOp2(p, OP_Integer, 30, 5);
  tavrel3VdbeAddOp3(p, OP_MakeRecord, 5, 1, 3);  // r3: the record of (30)
  tavrel3VdbeAddOp4(p, OP_SeekGe, 1, 0, 5, reinterpret_cast<const char*>(1), P4_INT32);
  tavrel3VdbeAddOp2(p, OP_RowKey, 1, 4);         // r4: the entry (30, 3)
  tavrel3VdbeAddOp2(p, OP_Integer, 3, 6);
  tavrel3VdbeAddOp3(p, OP_MakeRecord, 5, 2, 7);  // r7: the record of (30, 3)
  tavrel3VdbeAddOp4(p, OP_String8, 0, 8, 0, "12", P4_STATIC);
  tavrel3VdbeAddOp4(p, OP_String8, 0, 9, 0, "4.5", P4_STATIC);
  tavrel3VdbeAddOp4(p, OP_String8, 0, 10, 0, "x", P4_STATIC);
  tavrel3VdbeAddOp4(p, OP_Affinity, 8, 3, 0, "dec", P4_STATIC);
  tavrel3VdbeAddOp1(p, OP_Close, 0);
  int next = tavrel3VdbeAddOp2(p, OP_Next, 0, 0);
  tavrel3VdbeChangeP2(p, next, next + 2);  // a jump would skip the row
  tavrel3VdbeAddOp2(p, OP_ResultRow, 2, 9);
  tavrel3_stmt* s = ready(p, 0, 10, 2, 9);
  Rows rows = run(s);
  tavrel3_finalize(s);
  ASSERT_EQ(1u, rows.size()) << tavrel3_errmsg(db);
  const auto& r = rows[0];
  EXPECT_EQ(r[1], r[0]);  // RowData == MakeRecord(30)
  EXPECT_EQ(r[5], r[2]);  // RowKey == MakeRecord(30, 3)
  EXPECT_EQ("b:02011e", r[0]);  // header size 2, type 1, 0x1e
  EXPECT_EQ("i:12", r[6]);
  EXPECT_EQ("r:4.5", r[7]);
  EXPECT_EQ("t:x", r[8]);
}

// ContextPush/ContextPop restore the last inserted rowid and the change count around a nested
// piece of a program (trigger code); ResetCount hands the count to the connection and restarts it.
TEST_F(DataTest, ContextsAndResetCountKeepTheRightCounts) {
  int root = createTree(false);
  auto insertAt = [&](Vdbe* p, int rowid) {
    tavrel3VdbeAddOp2(p, OP_Integer, rowid, 1);
    tavrel3VdbeAddOp3(p, OP_MakeRecord, 1, 1, 2);
    tavrel3VdbeAddOp3(p, OP_Insert, 0, 2, 1);
    tavrel3VdbeChangeP5(p, 0x03);
  };
  Vdbe* p = begin();
  tavrel3VdbeAddOp2(p, OP_Transaction, 0, 1);
  tavrel3VdbeAddOp4(p, OP_OpenWrite, 0, root, 0, reinterpret_cast<const char*>(1), P4_INT32);
  insertAt(p, 7);
  tavrel3VdbeAddOp0(p, OP_ContextPush);
  insertAt(p, 8);
  insertAt(p, 9);
  tavrel3VdbeAddOp0(p, OP_ContextPop);
  tavrel3_stmt* s = ready(p, 0, 2, 1);
  tavrel3VdbeCountChanges(s);
  ASSERT_EQ(TAVREL_DONE, runCode(s)) << tavrel3_errmsg(db);
  tavrel3_finalize(s);
  EXPECT_EQ(7, tavrel3_last_insert_rowid(db));
  EXPECT_EQ(1, tavrel3_changes(db));
  EXPECT_EQ(3u, scan(root, 1).size());  // rows 7, 8, 9

  p = begin();
  tavrel3VdbeAddOp2(p, OP_Transaction, 0, 1);
  tavrel3VdbeAddOp4(p, OP_OpenWrite, 0, root, 0, reinterpret_cast<const char*>(1), P4_INT32);
  insertAt(p, 10);
  insertAt(p, 11);
  insertAt(p, 12);
  tavrel3VdbeAddOp1(p, OP_ResetCount, 1);
  insertAt(p, 13);
  s = ready(p, 0, 2, 1);
  tavrel3VdbeCountChanges(s);
  ASSERT_EQ(TAVREL_DONE, runCode(s)) << tavrel3_errmsg(db);
  tavrel3_finalize(s);
  EXPECT_EQ(1, tavrel3_changes(db));  // only the insert after ResetCount
}

// How halting ends a statement that fails, by error action and code, inside a transaction and
// in auto-commit mode: the statement journal undoes just the statement, a rollback action or an
// I/O error undoes the transaction, and fail keeps what the statement did.
TEST_F(DataTest, HaltingEndsAFailingStatementByItsErrorAction) {
  struct Case {
    bool inTransaction;
    int code;
    int action;
    std::size_t rows;  // after the statement; one row was there before it
    int autoCommit;
    int changes;     // -1: not checked
    int result = 0;  // the code the run ends with, when not code
    bool journal = true;  // the program keeps its statement journal
  };
  const Case cases[] = {
      {true, TAVREL_CONSTRAINT, OE_Fail, 3, 0, 2},
      {true, TAVREL_CONSTRAINT, OE_Abort, 1, 0, 0},
      {true, TAVREL_CONSTRAINT, OE_Rollback, 0, 1, -1},
      {true, TAVREL_FULL, OE_Abort, 1, 0, 0},
      {true, TAVREL_IOERR, OE_Abort, 0, 1, -1},
      {false, TAVREL_CONSTRAINT, OE_Fail, 3, 1, 2},
      {false, TAVREL_CONSTRAINT, OE_Abort, 1, 1, -1},
      // Special codes: no memory and a full disk undo the statement alone when it has a
      // statement journal, the whole transaction when it has none; an I/O error that a lock
      // blocked undoes the statement and asks for a retry; an interrupt of a writer ends the
      // transaction whatever the error action.
      {true, TAVREL_NOMEM, OE_Fail, 1, 0, 0},
      {true, TAVREL_FULL, OE_Fail, 1, 0, 0},
      {true, TAVREL_FULL, OE_Abort, 0, 1, -1, 0, false},
      {true, TAVREL_NOMEM, OE_Abort, 0, 1, -1, 0, false},
      {true, TAVREL_IOERR_BLOCKED, OE_Abort, 1, 0, 0, TAVREL_BUSY},
      {true, TAVREL_IOERR_BLOCKED, OE_Abort, 0, 1, -1, TAVREL_IOERR_BLOCKED, false},
      {true, TAVREL_INTERRUPT, OE_Fail, 0, 1, -1},
      {false, TAVREL_INTERRUPT, OE_Fail, 1, 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.inTransaction << " " << c.code << " " << c.action
                                    << (c.journal ? "" : " without journal"));
    int root = createTree(false);
    if (c.inTransaction) ASSERT_EQ(TAVREL_DONE, exec(OP_AutoCommit, 0, 0));
    tavrel3_stmt* ins = inserter(root, 1, false);
    tavrel3_bind_int64(ins, 1, 1);
    ASSERT_EQ(TAVREL_DONE, runCode(ins));
    tavrel3_finalize(ins);
    Vdbe* p = begin();
    tavrel3VdbeAddOp2(p, OP_Transaction, 0, 1);
    tavrel3VdbeAddOp1(p, OP_Statement, 0);
    tavrel3VdbeAddOp4(p, OP_OpenWrite, 0, root, 0, reinterpret_cast<const char*>(1), P4_INT32);
    for (int i = 0; i < 2; ++i) {
      tavrel3VdbeAddOp2(p, OP_Integer, 50 + i, 1);
      tavrel3VdbeAddOp2(p, OP_NewRowid, 0, 2);
      tavrel3VdbeAddOp3(p, OP_MakeRecord, 1, 1, 3);
      tavrel3VdbeAddOp3(p, OP_Insert, 0, 3, 2);
      tavrel3VdbeChangeP5(p, 0x01);
    }
    tavrel3VdbeAddOp4(p, OP_Halt, c.code, c.action, 0, "it failed", P4_STATIC);
    // Never reached; a statement that may abort on a constraint keeps its statement journal.
    if (c.journal) {
      tavrel3VdbeAddOp4(p, OP_Halt, TAVREL_CONSTRAINT, OE_Abort, 0, "unused", P4_STATIC);
    }
    tavrel3_stmt* s = ready(p, 0, 3, 1);
    tavrel3VdbeCountChanges(s);
    tavrel3_extended_result_codes(db, 1);
    EXPECT_EQ(c.result != 0 ? c.result : c.code, runCode(s));
    tavrel3_extended_result_codes(db, 0);
    tavrel3_finalize(s);
    EXPECT_EQ(c.autoCommit, tavrel3_get_autocommit(db));
    if (c.changes >= 0) EXPECT_EQ(c.changes, tavrel3_changes(db));
    if (!tavrel3_get_autocommit(db)) ASSERT_EQ(TAVREL_DONE, exec(OP_AutoCommit, 1, 0));  // COMMIT
    EXPECT_EQ(c.rows, scan(root, 1).size());
  }
}

// The serial type MakeRecord chooses for each kind of value, in both file formats, seen in the
// stored row (RowData) and read back by Column; a zero-blob's zeros are written by the insert.
TEST_F(DataTest, MakeRecordChoosesEachSerialTypeAndColumnReadsItBack) {
  struct Case {
    std::function<void(tavrel3_stmt*)> bind;
    int format;
    int type;
    std::string column;
  };
  auto integer = [](std::int64_t v) {
    return [v](tavrel3_stmt* s) { tavrel3_bind_int64(s, 1, v); };
  };
  const Case cases[] = {
      {[](tavrel3_stmt* s) { tavrel3_bind_null(s, 1); }, 4, 0, "n"},
      {integer(0), 4, 8, "i:0"},
      {integer(1), 4, 9, "i:1"},
      {integer(0), 1, 1, "i:0"},
      {integer(1), 1, 1, "i:1"},
      {integer(127), 4, 1, "i:127"},
      {integer(-128), 4, 2, "i:-128"},
      {integer(32767), 4, 2, "i:32767"},
      {integer(32768), 4, 3, "i:32768"},
      {integer(-8388607), 4, 3, "i:-8388607"},
      {integer(-8388608), 4, 4, "i:-8388608"},  // the magnitude decides, as for -128
      {integer(8388608), 4, 4, "i:8388608"},
      {integer(2147483647), 4, 4, "i:2147483647"},
      {integer(2147483648LL), 4, 5, "i:2147483648"},
      {integer(-140737488355327LL), 4, 5, "i:-140737488355327"},
      {integer(140737488355328LL), 4, 6, "i:140737488355328"},
      {integer(INT64_MIN), 4, 6, "i:" + std::to_string(INT64_MIN)},
      {[](tavrel3_stmt* s) { tavrel3_bind_double(s, 1, -0.25); }, 4, 7, "r:-0.25"},
      {[](tavrel3_stmt* s) { tavrel3_bind_text(s, 1, "abc", 3, TAVREL_STATIC); }, 4, 19, "t:abc"},
      {[](tavrel3_stmt* s) { tavrel3_bind_text(s, 1, "", 0, TAVREL_STATIC); }, 4, 13, "t:"},
      {[](tavrel3_stmt* s) { tavrel3_bind_blob(s, 1, "", 0, TAVREL_STATIC); }, 4, 12, "b:"},
      {[](tavrel3_stmt* s) { tavrel3_bind_zeroblob(s, 1, 3); }, 4, 18, "b:000000"},
  };
  int root = createTree(false);
  int rowid = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.column << " format " << c.format);
    ++rowid;
    Vdbe* p = begin();
    tavrel3VdbeAddOp2(p, OP_Transaction, 0, 1);
    tavrel3VdbeAddOp2(p, OP_Integer, c.format, 5);
    tavrel3VdbeAddOp3(p, OP_SetCookie, 0, 1, 5);  // the file format the records are written in
    tavrel3VdbeAddOp4(p, OP_OpenWrite, 0, root, 0, reinterpret_cast<const char*>(1), P4_INT32);
    tavrel3VdbeAddOp3(p, OP_Variable, 1, 1, 1);
    tavrel3VdbeAddOp3(p, OP_MakeRecord, 1, 1, 2);
    tavrel3VdbeAddOp2(p, OP_Integer, rowid, 3);
    tavrel3VdbeAddOp3(p, OP_Insert, 0, 2, 3);
    tavrel3VdbeAddOp3(p, OP_NotExists, 0, 0, 3);
    tavrel3VdbeAddOp2(p, OP_RowData, 0, 6);
    tavrel3VdbeAddOp3(p, OP_Column, 0, 0, 7);
    tavrel3VdbeAddOp2(p, OP_ResultRow, 6, 2);
    tavrel3_stmt* s = ready(p, 1, 7, 1, 2);
    c.bind(s);
    Rows rows = run(s);
    tavrel3_finalize(s);
    ASSERT_EQ(1u, rows.size()) << tavrel3_errmsg(db);
    char header[16];
    std::snprintf(header, sizeof(header), "b:02%02x", c.type);
    EXPECT_EQ(header, rows[0][0].substr(0, 6));
    EXPECT_EQ(c.column, rows[0][1]);
  }
}

// The rowid at the end of an index entry is checked before it is used: a header that does not
// fit the entry, a last field that is no integer, or a rowid cut short is corruption.
TEST_F(DataTest, IdxRowidRefusesEntriesWithoutASoundRowid) {
  struct Case {
    std::string entry;
    const char* want;  // the rowid, or "corrupt"
  };
  const Case cases[] = {
      {std::string("\x03\x01\x01\x1e\x03", 5), "i:3"},
      {std::string("\x03\x01\x09\x1e", 4), "i:1"},
      {std::string("\x03\x01\x07\x1e\x40\x04\0\0\0\0\0\0", 12), "corrupt"},  // a real
      {std::string("\x03\x01\x0f\x1ex", 5), "corrupt"},                       // text
      {std::string("\x03\x01\x00\x1e", 4), "corrupt"},                        // NULL
      {std::string("\x03\x01\x06\x1e\0\0", 6), "corrupt"},                    // cut short
      {std::string("\x05\x01", 2), "corrupt"},                                // header too long
      {std::string("\x01\x1e", 2), "corrupt"},                                // no field at all
  };
  KeyInfo info;
  std::memset(&info, 0, sizeof(info));
  info.db = db;
  info.enc = TAVREL_UTF8;
  info.nField = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    int root = createTree(true);
    Vdbe* p = begin();
    tavrel3VdbeAddOp2(p, OP_Transaction, 0, 1);
    tavrel3VdbeAddOp4(p, OP_OpenWrite, 0, root, 0, reinterpret_cast<const char*>(&info),
                      P4_KEYINFO_STATIC);
    tavrel3VdbeAddOp4(p, OP_Blob, static_cast<int>(c.entry.size()), 1, 0, c.entry.data(),
                      P4_STATIC);
    tavrel3VdbeAddOp2(p, OP_IdxInsert, 0, 1);
    tavrel3VdbeAddOp2(p, OP_Rewind, 0, 0);
    tavrel3VdbeAddOp2(p, OP_IdxRowid, 0, 2);
    tavrel3VdbeAddOp2(p, OP_ResultRow, 2, 1);
    tavrel3_stmt* s = ready(p, 0, 2, 1, 1);
    int rc = 0;
    Rows rows = run(s, &rc);
    tavrel3_finalize(s);
    if (std::string(c.want) == "corrupt") {
      EXPECT_EQ(TAVREL_CORRUPT, rc);
      EXPECT_TRUE(rows.empty());
    } else {
      EXPECT_EQ(TAVREL_DONE, rc) << tavrel3_errmsg(db);
      EXPECT_EQ((Rows{{c.want}}), rows);
    }
  }
}

// ReadCookie with a negative database reads meta value 0, the count of free pages, which a
// dropped tree fills; a positive one reads the cookies SetCookie wrote.
TEST_F(DataTest, ReadCookieReachesTheFreePageCount) {
  int root = createTree(false);
  tavrel3_stmt* ins = inserter(root, 1, false);
  const std::string big(20000, 'z');
  tavrel3_bind_text(ins, 1, big.data(), static_cast<int>(big.size()), TAVREL_STATIC);
  ASSERT_EQ(TAVREL_DONE, runCode(ins));
  tavrel3_finalize(ins);
  auto cookies = [&] {
    Vdbe* p = begin();
    tavrel3VdbeAddOp2(p, OP_Transaction, 0, 0);
    tavrel3VdbeAddOp3(p, OP_ReadCookie, -1, 1, 1);  // meta 0: free pages
    tavrel3VdbeAddOp3(p, OP_ReadCookie, 0, 2, 1);   // meta 2: file format
    tavrel3VdbeAddOp2(p, OP_ResultRow, 1, 2);
    tavrel3_stmt* s = ready(p, 0, 2, 0, 2);
    Rows rows = run(s);
    tavrel3_finalize(s);
    return rows.at(0);
  };
  EXPECT_EQ("i:0", cookies()[0]);
  Vdbe* p = begin();
  tavrel3VdbeAddOp2(p, OP_Transaction, 0, 1);
  tavrel3VdbeAddOp2(p, OP_Integer, 3, 2);
  tavrel3VdbeAddOp3(p, OP_SetCookie, 0, 1, 2);
  tavrel3VdbeAddOp3(p, OP_Destroy, root, 1, 0);
  tavrel3_stmt* s = ready(p, 0, 2, 0);
  ASSERT_EQ(TAVREL_DONE, runCode(s)) << tavrel3_errmsg(db);
  tavrel3_finalize(s);
  std::vector<std::string> after = cookies();
  EXPECT_GE(std::stoi(after[0].substr(2)), 5);  // the root and the overflow pages
  EXPECT_EQ("i:3", after[1]);
}

// A Delete through a cursor whose row another cursor deleted first deletes nothing: the cursor
// was restored onto the next row, and that row stays.
TEST_F(SeekTest, DeleteOfARowAlreadyDeletedThroughAnotherCursorKeepsItsNeighbour) {
  Vdbe* p = begin();
  tavrel3VdbeAddOp2(p, OP_Transaction, 0, 1);
  tavrel3VdbeAddOp4(p, OP_OpenWrite, 0, table, 0, reinterpret_cast<const char*>(1), P4_INT32);
  tavrel3VdbeAddOp4(p, OP_OpenWrite, 1, table, 0, reinterpret_cast<const char*>(1), P4_INT32);
  tavrel3VdbeAddOp2(p, OP_Integer, 2, 1);
  tavrel3VdbeAddOp3(p, OP_NotExists, 0, 0, 1);
  tavrel3VdbeAddOp3(p, OP_NotExists, 1, 0, 1);
  tavrel3VdbeAddOp2(p, OP_Delete, 1, 1);
  tavrel3VdbeAddOp2(p, OP_Delete, 0, 1);
  tavrel3_stmt* s = ready(p, 0, 1, 2);
  tavrel3VdbeCountChanges(s);
  ASSERT_EQ(TAVREL_DONE, runCode(s)) << tavrel3_errmsg(db);
  tavrel3_finalize(s);
  EXPECT_EQ(1, tavrel3_changes(db));
  Rows rows = scan(table, 1);
  std::vector<std::string> rowids;
  for (const auto& r : rows) rowids.push_back(r[0]);
  EXPECT_EQ((std::vector<std::string>{"i:1", "i:3", "i:4", "i:5"}), rowids);
}

// A temporary table (an ephemeral cursor without a key description) takes rows by NewRowid and
// Insert beyond what its page cache holds, and reads them back in rowid order; Sort counts in
// the sort counter and Next with P5 1 in the full-scan counter.
TEST_F(DataTest, EphemeralTableOutgrowsItsCacheAndCountersCount) {
  const int kRows = 1500;  // about 1.5 MB of rows against a cache of 500 pages
  Vdbe* p = begin();
  tavrel3VdbeAddOp2(p, OP_OpenEphemeral, 0, 1);
  tavrel3VdbeAddOp2(p, OP_Integer, 0, 5);
  int fill = tavrel3VdbeAddOp2(p, OP_AddImm, 5, 1);
  tavrel3VdbeAddOp3(p, OP_Variable, 1, 1, 1);  // a 1000-byte text
  tavrel3VdbeAddOp3(p, OP_Concat, 5, 1, 1);    // r1 = text || n
  tavrel3VdbeAddOp2(p, OP_NewRowid, 0, 2);
  tavrel3VdbeAddOp3(p, OP_MakeRecord, 1, 1, 3);
  tavrel3VdbeAddOp3(p, OP_Insert, 0, 3, 2);
  tavrel3VdbeAddOp2(p, OP_Integer, kRows, 6);
  tavrel3VdbeAddOp3(p, OP_Lt, 6, fill, 5);
  int sort = tavrel3VdbeAddOp2(p, OP_Sort, 0, 0);
  int top = tavrel3VdbeAddOp2(p, OP_Rowid, 0, 1);
  tavrel3VdbeAddOp3(p, OP_Column, 0, 0, 2);
  tavrel3VdbeAddOp2(p, OP_ResultRow, 1, 2);
  tavrel3VdbeAddOp2(p, OP_Next, 0, top);
  tavrel3VdbeChangeP5(p, 1);
  tavrel3VdbeJumpHere(p, sort);
  tavrel3_stmt* s = ready(p, 1, 6, 1, 2);
  const std::string text(1000, 'e');
  tavrel3_bind_text(s, 1, text.data(), static_cast<int>(text.size()), TAVREL_STATIC);
  Rows rows;
  int rc;
  while ((rc = tavrel3_step(s)) == TAVREL_ROW) rows.push_back({show(s, 0), show(s, 1)});
  EXPECT_EQ(TAVREL_DONE, rc) << tavrel3_errmsg(db);
  ASSERT_EQ(static_cast<std::size_t>(kRows), rows.size());
  for (int i = 0; i < kRows; i += 499) {
    SCOPED_TRACE(i);
    EXPECT_EQ("i:" + std::to_string(i + 1), rows[i][0]);
    EXPECT_EQ("t:" + text + std::to_string(i + 1), rows[i][1]);
  }
  EXPECT_EQ(1, tavrel3_stmt_status(s, TAVREL_STMTSTATUS_SORT, 0));
  EXPECT_EQ(kRows - 1, tavrel3_stmt_status(s, TAVREL_STMTSTATUS_FULLSCAN_STEP, 0));
  tavrel3_finalize(s);
}
