// Test fixture over a real database file: tables and indexes defined the way schema loading
// defines them (a B-tree per table and index, then the CREATE text replayed), statements run
// through the statement interface, and a check that the file is sound and every index holds
// exactly the keys of its table's rows.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "main/connection.h"
#include "main/tavrel3.h"
#include "os/mem.h"
#include "parse/schema.h"
#include "support/temp_dir.h"
#include "vdbe/vdbe.h"

// The type of the value decides the form, not the declared type of the column. NULL becomes {},
// and blobs all look the same, so comparisons built on this text cannot tell two blobs apart.
inline std::string show(tavrel3_stmt* s, int col) {
  switch (tavrel3_column_type(s, col)) {
    case TAVREL_INTEGER: return std::to_string(tavrel3_column_int64(s, col));
    case TAVREL_FLOAT: {
      char buf[64];
      // %g keeps six significant digits: 0.1234567 shows as 0.123457.
      std::snprintf(buf, sizeof(buf), "%g", tavrel3_column_double(s, col));
      return buf;
    }
    case TAVREL_TEXT:
      // The length comes from the byte count, so text with a zero byte inside is not cut there.
      return std::string(reinterpret_cast<const char*>(tavrel3_column_text(s, col)),
                         static_cast<std::size_t>(tavrel3_column_bytes(s, col)));
    case TAVREL_BLOB: return "<blob>";
    default: return "{}";
  }
}

inline std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

// A test calls define() for its tables, changes them through exec() and then calls check(). The
// members outlive TearDown(), so the connection is closed before dir is destroyed.
class SqlTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TAVREL_OK, tavrel3_open(dir.file("test.db").c_str(), &c));
    char* err = nullptr;
    // Loads the schema of the new file up front, before define() adds to it in memory.
    ASSERT_EQ(TAVREL_OK, tavrel3Init(c, &err));
    tavrel3DbFree(c, err);
  }
  void TearDown() override { EXPECT_EQ(TAVREL_OK, tavrel3_close(c)); }

  Btree* btree(int database = 0) { return c->databases[database].btree; }

  // Creates the tree in a write transaction of its own and commits it, so none is left open when
  // the CREATE text is replayed. Returns the root page.
  unsigned newTree(int flags, int database = 0) {
    Btree* bt = btree(database);
    Pgno root = 0;
    EXPECT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
    EXPECT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &root, flags));
    EXPECT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
    return root;
  }

  // Defines a table (or index) as schema loading does: fresh B-trees, the text replayed.
  void define(const char* name, const char* sql, int database = 0) {
    // Compares the exact text, so an index must be written in capitals with single spaces; other
    // text is taken for a table.
    bool isIndex = std::strncmp(sql, "CREATE INDEX", 12) == 0 ||
                   std::strncmp(sql, "CREATE UNIQUE INDEX", 19) == 0;
    // An index tree holds keys without data; a table tree has integer keys and keeps its data in
    // the leaves.
    unsigned root = newTree(isIndex ? BTREE_ZERODATA : (BTREE_INTKEY | BTREE_LEAFDATA), database);
    replay(name, std::to_string(root).c_str(), sql, database);
    if (isIndex) return;
    Table* t = tavrel3FindTable(c, name, c->databases[database].name);
    ASSERT_NE(nullptr, t) << sql;
    // UNIQUE and PRIMARY KEY constraints can bring indexes that have no CREATE text of their own.
    // They still have root page 0 at this point, so each gets a tree and is replayed with a null
    // text. CREATE TABLE t(a UNIQUE, b) thus needs two trees.
    for (Index* x = t->indexes; x != nullptr; x = x->next) {
      if (x->rootPage != 0) continue;
      unsigned r = newTree(BTREE_ZERODATA, database);
      replay(x->name, std::to_string(r).c_str(), nullptr, database);
    }
  }
  void replay(const char* name, const char* root, const char* sql, int database) {
    char* err = nullptr;
    // The outcome is read from data.rc after the call; the return value of the callback is not
    // used.
    InitData data{c, &err, database, TAVREL_OK};
    char* row[3] = {const_cast<char*>(name), const_cast<char*>(root), const_cast<char*>(sql)};
    // Marks the schema as being loaded, so the CREATE text only builds the objects in memory on
    // the given root page. It must be cleared again before ordinary statements run.
    c->initBusy = 1;
    tavrel3InitCallback(&data, 3, row, nullptr);
    c->initBusy = 0;
    EXPECT_EQ(TAVREL_OK, data.rc) << (err ? err : "") << " " << (sql ? sql : "");
    tavrel3DbFree(c, err);
  }

  // Runs every statement of sql; the result rows joined by spaces, or "error: <message>".
  std::string exec(const char* sql) {
    std::vector<std::string> out;
    const char* tail = sql;
    while (tail != nullptr && *tail != 0) {
      tavrel3_stmt* s = nullptr;
      int rc = tavrel3_prepare_v2(c, tail, -1, &s, &tail);
      if (rc != TAVREL_OK) return std::string("error: ") + tavrel3_errmsg(c);
      // Success without a statement means that only blanks or comments were left in the text.
      if (s == nullptr) break;
      while ((rc = tavrel3_step(s)) == TAVREL_ROW) {
        for (int i = 0; i < tavrel3_column_count(s); i++) out.push_back(show(s, i));
      }
      // Finalized before the result is looked at, so a failed statement is not left open. On an
      // error the rows of earlier statements are dropped as well.
      tavrel3_finalize(s);
      if (rc != TAVREL_DONE) return std::string("error: ") + tavrel3_errmsg(c);
    }
    return join(out);
  }

  // Rows of a B-tree through a hand-built program: "rowid:c1,c2 ..." for a table; for an
  // index "k1,k2,rowid ..." in key order.
  std::string dump(int root, int columns, bool isIndex, int database = 0) {
    // The program is Transaction, OpenRead, Rewind, then for each row the column reads, ResultRow
    // and Next, and at the end Halt. Reading the tree directly shows an index as it is stored,
    // with no planner choosing another way to the rows.
    Vdbe* p = tavrel3VdbeCreate(c);
    tavrel3VdbeSetSql(p, "dump", 4, 1);
    tavrel3VdbeAddOp2(p, OP_Transaction, database, 0);
    if (isIndex) {
      // For an index, columns includes the rowid at the end of the key, so an index on one column
      // is dumped with 2. The key description has room for one collation pointer per field, left
      // null here.
      int n = columns;
      auto* key = static_cast<KeyInfo*>(tavrel3DbMallocZero(
          c, static_cast<int>(sizeof(KeyInfo) + sizeof(CollSeq*) * n)));
      key->db = c;
      key->enc = TAVREL_UTF8;
      key->nField = static_cast<std::uint16_t>(n);
      // The handoff type gives key to the program, which frees it, so there is no free here.
      tavrel3VdbeAddOp4(p, OP_OpenRead, 0, root, database, reinterpret_cast<const char*>(key),
                        P4_KEYINFO_HANDOFF);
    } else {
      tavrel3VdbeAddOp3(p, OP_OpenRead, 0, root, database);
      // P4 carries the column count itself, dressed as a pointer; -1 means the instruction just
      // added.
      tavrel3VdbeChangeP4(p, -1, reinterpret_cast<const char*>(std::intptr_t{columns}),
                          P4_INT32);
    }
    // The jump target is filled in by tavrel3VdbeJumpHere() below, so an empty tree goes straight
    // to Halt.
    int rewind = tavrel3VdbeAddOp2(p, OP_Rewind, 0, 0);
    int top = tavrel3VdbeCurrentAddr(p);
    int first = 1;
    int n = columns;
    // Results start at register 1. A table with 2 columns puts the rowid in register 1 and the
    // columns in 2 and 3, and n grows to 3.
    if (!isIndex) {
      tavrel3VdbeAddOp2(p, OP_Rowid, 0, first);
      for (int i = 0; i < n; i++) tavrel3VdbeAddOp3(p, OP_Column, 0, i, first + 1 + i);
      n++;
    } else {
      for (int i = 0; i < n; i++) tavrel3VdbeAddOp3(p, OP_Column, 0, i, first + i);
    }
    tavrel3VdbeAddOp2(p, OP_ResultRow, first, n);
    tavrel3VdbeAddOp2(p, OP_Next, 0, top);
    tavrel3VdbeJumpHere(p, rewind);
    tavrel3VdbeAddOp2(p, OP_Halt, 0, 0);
    tavrel3VdbeSetNumCols(p, n);
    tavrel3VdbeMakeReady(p, 0, n + 2, 1, 0);
    auto* s = reinterpret_cast<tavrel3_stmt*>(p);
    std::vector<std::string> rows;
    int rc;
    while ((rc = tavrel3_step(s)) == TAVREL_ROW) {
      std::string row;
      for (int i = 0; i < n; i++) {
        // Only the first separator of a table row is a colon, as in 7:a,b for rowid 7.
        if (!isIndex && i == 1) {
          row += ':';
        } else if (i > 0) {
          row += ',';
        }
        row += show(s, i);
      }
      rows.push_back(row);
    }
    EXPECT_EQ(TAVREL_DONE, rc) << tavrel3_errmsg(c);
    tavrel3_finalize(s);
    return join(rows);
  }

  // Frees the B-trees of table `name` and removes it from the schema.
  void drop(const char* name) {
    // The table must exist in database 0.
    Table* t = table(name);
    std::vector<Pgno> roots{static_cast<Pgno>(t->rootPage)};
    for (Index* x = t->indexes; x != nullptr; x = x->next) roots.push_back(x->rootPage);
    // Highest root first. In an auto-vacuum file, dropping a tree can move the last root page into
    // the gap; going downwards, that page is never one still waiting in this list. Roots 3, 5 and
    // 4 are dropped as 5, 4, 3.
    std::sort(roots.rbegin(), roots.rend());
    Btree* bt = btree();
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
    for (Pgno r : roots) {
      Pgno moved = 0;
      EXPECT_EQ(TAVREL_OK, tavrel3BtreeDropTable(bt, r, &moved));
    }
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
    // Comes last, because t and its indexes are freed here and the loop above still needed them.
    tavrel3UnlinkAndDeleteTable(c, 0, name);
  }

  Table* table(const char* name, int database = 0) {
    return tavrel3FindTable(c, name, c->databases[database].name);
  }

  // The rows of table `name`, "rowid:c1,c2 ..." in rowid order.
  std::string rows(const char* name, int database = 0) {
    Table* t = table(name, database);
    // A missing table gives a text, so a test can compare the result after drop().
    if (t == nullptr) return "no table";
    return dump(t->rootPage, t->columnCount, false, database);
  }

  // Structure of the file, and every index of `name` holding exactly its rows' keys.
  void check(const char* name, int database = 0) {
    Table* t = table(name, database);
    ASSERT_NE(nullptr, t);
    // Page 1 is the root of the schema table. The test for rootPage > 1 below keeps it from being
    // listed twice.
    std::vector<Pgno> roots{1};
    // Takes in the trees of every table in the database, not just those of name, because the
    // integrity check reports pages that no listed tree reaches.
    for (auto* e = tavrel3HashFirst(&c->databases[database].schema->tables); e; e = tavrel3HashNext(e)) {
      auto* other = static_cast<Table*>(tavrel3HashData(e));
      if (other->rootPage > 1) roots.push_back(static_cast<Pgno>(other->rootPage));
      for (Index* x = other->indexes; x != nullptr; x = x->next) {
        roots.push_back(static_cast<Pgno>(x->rootPage));
      }
    }
    Btree* bt = btree(database);
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 0));
    int errors = 0;
    char* message = nullptr;
    EXPECT_EQ(TAVREL_OK, tavrel3BtreeIntegrityCheck(bt, roots.data(), static_cast<int>(roots.size()),
                                                    100, &errors, &message));
    EXPECT_EQ(0, errors) << (message ? message : "");
    tavrel3_free(message);
    // Ends the read transaction before dump() runs a program that starts its own.
    EXPECT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));

    // Expected index contents from the table rows.
    std::vector<std::vector<std::string>> tableRows;
    {
      // Turns the text of rows() back into fields, so 7:a,b becomes 7, a and b. Values must
      // therefore hold no space or comma; a colon is harmless, since only the first one, after the
      // rowid, splits.
      std::string all = rows(name, database);
      std::size_t at = 0;
      while (at < all.size()) {
        std::size_t end = all.find(' ', at);
        if (end == std::string::npos) end = all.size();
        std::string row = all.substr(at, end - at);
        std::vector<std::string> fields;
        std::size_t colon = row.find(':');
        fields.push_back(row.substr(0, colon));
        std::string rest = row.substr(colon + 1);
        std::size_t p = 0;
        while (true) {
          std::size_t comma = rest.find(',', p);
          fields.push_back(rest.substr(p, comma == std::string::npos ? std::string::npos : comma - p));
          if (comma == std::string::npos) break;
          p = comma + 1;
        }
        tableRows.push_back(fields);
        at = end + 1;
      }
    }
    for (Index* x = t->indexes; x != nullptr; x = x->next) {
      // One more than the indexed columns, for the rowid that ends each key.
      std::string got = dump(x->rootPage, x->columnCount + 1, true, database);
      std::vector<std::string> gotEntries;
      std::size_t at = 0;
      while (at < got.size()) {
        std::size_t end = got.find(' ', at);
        if (end == std::string::npos) end = got.size();
        gotEntries.push_back(got.substr(at, end - at));
        at = end + 1;
      }
      std::vector<std::string> want;
      for (const auto& r : tableRows) {
        std::string key;
        for (int j = 0; j < x->columnCount; j++) {
          int column = x->columns[j];
          // r[0] is the rowid, so table column k is r[1 + k]. The primary key column stands for
          // the rowid and takes its value from there. For row 7:{},x with the key in column 0, an
          // index on column 1 must hold x,7 and one on column 0 must hold 7,7.
          key += (column == t->primaryKey ? r[0] : r[1 + column]) + ",";
        }
        want.push_back(key + r[0]);
      }
      // Sorted as text on both sides, where 10 comes before 9, so this compares the entries and
      // their number but not the order in which the index keeps them.
      std::sort(want.begin(), want.end());
      std::sort(gotEntries.begin(), gotEntries.end());
      EXPECT_EQ(join(want), join(gotEntries)) << "index " << x->name;
    }
  }

  TempDir dir;
  Connection* c = nullptr;
};
