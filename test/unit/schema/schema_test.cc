// Schema objects built from CREATE statements (the path schema loading takes for every
// master-table row), the lookups over them, and the messages of data definition.
#include "parse/schema.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "main/connection.h"
#include "parse/parse.h"

namespace {

// Each test makes its own connection with an empty, already loaded schema. Objects then enter it
// in one of two ways: replay() feeds a master-table row to the loading callback and really adds
// the object, while compile() only translates a statement and reports its message, so nothing it
// creates or drops takes effect.
struct Db {
  Connection* c = nullptr;
  Db() {
    EXPECT_EQ(TAVREL_OK, tavrel3_open(":memory:", &c));
    // An in-memory database starts empty: loading reads its header and finds no rows.
    char* err = nullptr;
    EXPECT_EQ(TAVREL_OK, tavrel3Init(c, &err));
    tavrel3DbFree(c, err);
  }
  // Tables and indexes found through this connection belong to its schema, so pointers to them
  // must not be used after this runs or after the schema is reset.
  ~Db() { tavrel3_close(c); }

  // Replays one master-table row of database `database` as schema loading does. Returns the
  // load result; *message receives the recorded message.
  int replay(const char* name, const char* root, const char* sql, int database = 0,
             std::string* message = nullptr) {
    char* err = nullptr;
    // The callback gets the address of err and leaves its message there, while its result code
    // comes back in data.rc, which starts as success. Database 0 is main and 1 is temp.
    InitData data{c, &err, database, TAVREL_OK};
    // The columns go in the order name, root page, SQL text, with the page number as text. Null
    // pointers are passed on as they are, because a row without SQL and a damaged row both need
    // them.
    char* row[3] = {const_cast<char*>(name), const_cast<char*>(root), const_cast<char*>(sql)};
    // While this flag is set the parser treats the CREATE as a definition being loaded: it builds
    // the object in memory and accepts reserved names and unknown collations. It must be cleared
    // again before compile() is used, or user statements would get the same lenient treatment.
    c->initBusy = 1;
    tavrel3InitCallback(&data, 3, row, nullptr);
    c->initBusy = 0;
    // The text is copied first because the next line frees it.
    if (message != nullptr) *message = err != nullptr ? err : "";
    tavrel3DbFree(c, err);
    return data.rc;
  }

  // Compiles sql in statement mode; returns the message ("" when none).
  std::string compile(const char* sql) {
    Parse parse;
    // Zeroing must come before db is set, since it wipes the whole object.
    std::memset(&parse, 0, sizeof parse);
    parse.db = c;
    char* err = nullptr;
    tavrel3RunParser(&parse, sql, &err);
    std::string m = err != nullptr ? err : "";
    tavrel3DbFree(c, err);
    // The program is finalized without being stepped. A statement that compiles therefore leaves
    // the schema as it was, and later lookups see only replayed objects.
    if (parse.vdbe != nullptr) tavrel3VdbeFinalizeForTest(parse.vdbe);
    return m;
  }
  static void tavrel3VdbeFinalizeForTest(Vdbe* v);

  // A null database searches all of them, with temp ahead of main, so an unqualified name can give
  // a temporary table that hides one in main.
  Table* table(const char* name, const char* database = nullptr) {
    return tavrel3FindTable(c, name, database);
  }
};

}  // namespace

#include "vdbe/vdbe.h"
// The result code is dropped because compile() reports only the parser's message.
void Db::tavrel3VdbeFinalizeForTest(Vdbe* v) { (void)tavrel3VdbeFinalize(v); }

// One CREATE TABLE covers the column properties, and the automatic index made by its UNIQUE
// constraint is then followed through to its root page.
TEST(SchemaBuildTest, TableColumnsTypesAndConstraintsAreRecorded) {
  Db db;
  ASSERT_EQ(TAVREL_OK,
            db.replay("t", "2",
                      "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT NOT NULL, "
                      "c UNIQUE COLLATE nocase DEFAULT 5, d VARCHAR(10), e REAL, f BLOB, "
                      "CHECK(a > 0))"));
  Table* t = db.table("t");
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(2, t->rootPage);
  ASSERT_EQ(6, t->columnCount);
  EXPECT_EQ(0, t->primaryKey);
  EXPECT_STREQ("INTEGER", t->columns[0].type);
  // One letter per column: INTEGER gives d, TEXT and VARCHAR(10) give a, REAL gives e. Both the
  // untyped column c and the BLOB column f give b.
  const char affinities[] = {'d', 'a', 'b', 'a', 'e', 'b'};
  for (int i = 0; i < 6; i++) EXPECT_EQ(affinities[i], t->columns[i].affinity) << i;
  // This field is more than a yes or no: a NOT NULL without an ON CONFLICT clause is recorded as
  // 99.
  EXPECT_EQ(99, t->columns[1].notNull);
  EXPECT_STREQ("nocase", t->columns[2].collation);
  ASSERT_NE(nullptr, t->columns[2].defaultValue);
  EXPECT_NE(nullptr, t->check);
  EXPECT_NE(0, t->flags & TF_HasPrimaryKey);
  // The UNIQUE constraint made one automatic index on c with c's collation.
  ASSERT_NE(nullptr, t->indexes);
  Index* x = t->indexes;
  // The name is built from the table name and a running number. INTEGER PRIMARY KEY makes no index
  // here, so the UNIQUE on c gets number 1.
  EXPECT_STREQ("tavrel_autoindex_t_1", x->name);
  EXPECT_EQ(1, x->autoIndex);
  ASSERT_EQ(1, x->columnCount);
  EXPECT_EQ(2, x->columns[0]);
  EXPECT_STREQ("nocase", x->collations[0]);
  EXPECT_EQ(nullptr, x->next);
  EXPECT_EQ(x, tavrel3FindIndex(db.c, "tavrel_autoindex_t_1", "main"));
  // The row of the automatic index gives its root page.
  EXPECT_EQ(TAVREL_OK, db.replay("tavrel_autoindex_t_1", "3", nullptr));
  // That row had no SQL text, so the callback looked up the existing index by name and filled in
  // its page. The table's row therefore has to be replayed before the rows of its automatic
  // indexes.
  EXPECT_EQ(3, x->rootPage);
  // ADD COLUMN inserts before the closing parenthesis or the constraint list:
  // "CREATE TABLE " is 13 characters, the text from the name to ", CHECK" follows.
  const char* sql =
      "t(a INTEGER PRIMARY KEY, b TEXT NOT NULL, c UNIQUE COLLATE nocase DEFAULT 5, "
      "d VARCHAR(10), e REAL, f BLOB";
  // The text in sql is 106 characters long, so the offset is 13 + 106 = 119, which is the position
  // of the comma before CHECK.
  EXPECT_EQ(13 + static_cast<int>(std::strlen(sql)), t->addColumnOffset);
}

// A primary key becomes an alias of the rowid only when it is a single column whose declared type
// is INTEGER, in any letter case, and it is not declared DESC. Other keys leave primaryKey at -1
// and get an automatic index.
TEST(SchemaBuildTest, PrimaryKeyFormsAndAutomaticIndexes) {
  struct Case {
    const char* sql;
    int primaryKey;  // rowid alias column, or -1
    int indexCount;  // automatic indexes made
    int autoincrement;
  };
  // In the last two rows, a UNIQUE followed by UNIQUE(a) on the same column shares one index,
  // while UNIQUE(a, b) covers a different column list and gets its own, making three with those of
  // a and b.
  const Case cases[] = {
      {"CREATE TABLE t(a INTEGER PRIMARY KEY)", 0, 0, 0},
      {"CREATE TABLE t(a integer primary key)", 0, 0, 0},
      {"CREATE TABLE t(a INTEGER PRIMARY KEY DESC)", -1, 1, 0},
      {"CREATE TABLE t(a INT PRIMARY KEY)", -1, 1, 0},
      {"CREATE TABLE t(x, a INTEGER PRIMARY KEY AUTOINCREMENT)", 1, 0, 1},
      {"CREATE TABLE t(a INTEGER, b, PRIMARY KEY(a))", 0, 0, 0},
      {"CREATE TABLE t(a INTEGER, b, PRIMARY KEY(a, b))", -1, 1, 0},
      {"CREATE TABLE t(a UNIQUE, b, UNIQUE(a))", -1, 1, 0},
      {"CREATE TABLE t(a UNIQUE, b UNIQUE, UNIQUE(a, b))", -1, 3, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    Db db;
    // The table name t is free each time because every case has its own connection.
    ASSERT_EQ(TAVREL_OK, db.replay("t", "2", k.sql));
    Table* t = db.table("t");
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(k.primaryKey, t->primaryKey);
    int n = 0;
    for (Index* x = t->indexes; x != nullptr; x = x->next) n++;
    EXPECT_EQ(k.indexCount, n);
    EXPECT_EQ(k.autoincrement, (t->flags & TF_Autoincrement) != 0 ? 1 : 0);
  }
}

// Indexes that resolve conflicts by REPLACE must stand behind all others in the table's list,
// whatever the order of declaration. Here they are declared first and third of four.
TEST(SchemaBuildTest, ReplaceIndexesStayLast) {
  Db db;
  ASSERT_EQ(TAVREL_OK, db.replay("t", "2",
                                 "CREATE TABLE t(a UNIQUE ON CONFLICT REPLACE, b UNIQUE, "
                                 "c UNIQUE ON CONFLICT REPLACE, d UNIQUE)"));
  Table* t = db.table("t");
  ASSERT_NE(nullptr, t);
  std::vector<int> conflicts;
  for (Index* x = t->indexes; x != nullptr; x = x->next) conflicts.push_back(x->conflict);
  ASSERT_EQ(4u, conflicts.size());
  // Once a REPLACE index has been met, each later one must be REPLACE too. Plain declaration order
  // would fail at b, which follows a, and reversed order would also fail at b, which follows c.
  // The order within each group is not checked.
  bool seenReplace = false;
  for (int code : conflicts) {
    if (code == OE_Replace) seenReplace = true;
    if (seenReplace) EXPECT_EQ(OE_Replace, code);
  }
}

// Until ANALYZE says otherwise the planner sees a million rows, then 10, 9, 8, 7 and 5 rows per
// distinct prefix, and one row per whole key of a unique index.
TEST(SchemaBuildTest, NewIndexesGetTheDefaultRowEstimates) {
  struct Case {
    const char* name;
    const char* sql;
    // The first entry is for the whole table, followed by one for each leading group of key
    // columns, so an index on n columns has n + 1 entries.
    std::vector<unsigned> estimates;
  };
  // i6 shows that the estimate stays at 5 from the fifth column on. For u3 the sequence starts 10,
  // 9, and the third value, which would be 8, is replaced by 1 because the full key is unique.
  const Case cases[] = {
      {"i1", "CREATE INDEX i1 ON t(a)", {1000000, 10}},
      {"i6", "CREATE INDEX i6 ON t(a, b, c, d, e, f)", {1000000, 10, 9, 8, 7, 5, 5}},
      {"u1", "CREATE UNIQUE INDEX u1 ON t(a)", {1000000, 1}},
      {"u3", "CREATE UNIQUE INDEX u3 ON t(a, b, c)", {1000000, 10, 9, 1}},
  };
  Db db;
  ASSERT_EQ(TAVREL_OK, db.replay("t", "2", "CREATE TABLE t(a, b, c, d, e, f)"));
  // The table has page 2, so the indexes are numbered from 3 to give every object its own root
  // page.
  int root = 3;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    ASSERT_EQ(TAVREL_OK, db.replay(k.name, std::to_string(root++).c_str(), k.sql));
    Index* x = tavrel3FindIndex(db.c, k.name, "main");
    ASSERT_NE(nullptr, x);
    // This must stop the test on a mismatch, because the next line reads columnCount + 1 entries
    // from the raw array.
    ASSERT_EQ(static_cast<int>(k.estimates.size()) - 1, x->columnCount);
    std::vector<unsigned> got(x->rowEstimates, x->rowEstimates + x->columnCount + 1);
    EXPECT_EQ(k.estimates, got);
  }
}

TEST(SchemaBuildTest, ExplicitIndexViewForeignKeyAndSequence) {
  Db db;
  // The parent tables p and q are not defined anywhere in this test. A foreign key loads without
  // its parent being present.
  ASSERT_EQ(TAVREL_OK, db.replay("t", "2",
                                 "CREATE TABLE t(a, b REFERENCES p(x) ON DELETE CASCADE "
                                 "DEFERRABLE INITIALLY DEFERRED, FOREIGN KEY(a, b) REFERENCES "
                                 "q ON UPDATE SET NULL)"));
  ASSERT_EQ(TAVREL_OK, db.replay("i", "3", "CREATE UNIQUE INDEX i ON t(b COLLATE rtrim, a DESC)"));
  ASSERT_EQ(TAVREL_OK, db.replay("v", "0", "CREATE VIEW v AS SELECT a FROM t"));
  ASSERT_EQ(TAVREL_OK, db.replay("tavrel_sequence", "4", "CREATE TABLE tavrel_sequence(name,seq)"));
  Table* t = db.table("t");
  ASSERT_NE(nullptr, t);
  Index* i = tavrel3FindIndex(db.c, "i", nullptr);
  ASSERT_NE(nullptr, i);
  EXPECT_EQ(3, i->rootPage);
  EXPECT_EQ(0, i->autoIndex);
  // The index was declared UNIQUE without an ON CONFLICT clause, and this is the code recorded for
  // that.
  EXPECT_EQ(2, i->conflict);
  ASSERT_EQ(2, i->columnCount);
  // Index columns hold positions in the table, in key order: b is the table's column 1 and comes
  // first in the key.
  EXPECT_EQ(1, i->columns[0]);
  EXPECT_STREQ("RTRIM", i->collations[0]);  // the registered name
  EXPECT_EQ(0, i->sortOrders[1]);           // a new (format 1) schema keeps every index ascending
  ForeignKey* fk = t->foreignKeys;
  ASSERT_NE(nullptr, fk);
  // The table-level constraint naming q is declared after the one on b, so it is at the head of
  // the list and the one naming p follows through nextFrom.
  EXPECT_STREQ("q", fk->to);  // newest first
  EXPECT_EQ(2, fk->columnCount);
  // ON UPDATE SET NULL is stored as 7, and the ON DELETE CASCADE of the other key as 9 below.
  EXPECT_EQ(7, fk->updateConflict);
  ASSERT_NE(nullptr, fk->nextFrom);
  EXPECT_STREQ("p", fk->nextFrom->to);
  EXPECT_STREQ("x", fk->nextFrom->columns[0].to);
  EXPECT_EQ(9, fk->nextFrom->deleteConflict);
  EXPECT_EQ(1, fk->nextFrom->deferred);
  // The schema also keeps foreign keys in a hash under the name of the parent table. The last
  // argument is the key length, 1 for "q".
  EXPECT_EQ(fk, tavrel3HashFind(&t->schema->foreignKeys, "q", 1));
  Table* v = db.table("v");
  ASSERT_NE(nullptr, v);
  EXPECT_NE(nullptr, v->select);
  // A view is kept as a Table with its SELECT attached and has no pages of its own, hence root
  // page 0.
  EXPECT_EQ(0, v->rootPage);
  // Loading a table with this name also records it in the schema's sequenceTable, so it can be
  // reached without a lookup by name.
  EXPECT_EQ(db.table("tavrel_sequence"), db.c->databases[0].schema->sequenceTable);
}

TEST(SchemaBuildTest, TemporaryTableHidesMainTable) {
  Db db;
  ASSERT_EQ(TAVREL_OK, db.replay("t", "2", "CREATE TABLE t(a)"));
  // The same name and root page do not clash with the row above, because the last argument puts
  // this table in temp, which has its own schema.
  ASSERT_EQ(TAVREL_OK, db.replay("t", "2", "CREATE TABLE t(a, b)", 1));
  EXPECT_EQ(2, db.table("t")->columnCount);
  EXPECT_EQ(1, db.table("t", "main")->columnCount);
  // Table and database names match regardless of letter case.
  EXPECT_EQ(2, db.table("T", "TEMP")->columnCount);
  // The unqualified lookup finds the temporary table, so its schema maps back to index 1.
  EXPECT_EQ(1, tavrel3SchemaToIndex(db.c, db.table("t")->schema));
  EXPECT_EQ(0, tavrel3FindDbName(db.c, "MAIN"));
  // No database of this name is attached, and -1 reports that.
  EXPECT_EQ(-1, tavrel3FindDbName(db.c, "aux"));
  // Resetting temp forgets only the temporary table.
  tavrel3ResetInternalSchema(db.c, 1);
  // With the temporary table gone, the same unqualified name now reaches the one-column table in
  // main.
  EXPECT_EQ(1, db.table("t")->columnCount);
  tavrel3ResetInternalSchema(db.c, 0);
  EXPECT_EQ(nullptr, db.table("t"));
}

// An error while parsing a stored definition is reported as corruption, with the object's name in
// parentheses and the parser's own message after a dash. A row that fails before its SQL is parsed
// has no such detail.
TEST(SchemaLoadTest, DamagedRowsGiveTheMalformedSchemaMessage) {
  struct Case {
    const char* name;
    const char* root;
    const char* sql;
    int rc;
    const char* message;
  };
  // A missing name is printed as a question mark. A definition with a database prefix, such as
  // main.t, is rejected as corrupt. A row without SQL passes even if its name is unknown, provided
  // it has a name and a root page.
  const Case cases[] = {
      {"t", nullptr, "CREATE TABLE t(a)", TAVREL_CORRUPT, "malformed database schema (t)"},
      {nullptr, "2", nullptr, TAVREL_CORRUPT, "malformed database schema (?)"},
      {"t", "2", "CREATE TABLE t(a", TAVREL_CORRUPT,
       "malformed database schema (t) - near \"\": syntax error"},
      {"t", "2", "CREATE TABLE main.t(a)", TAVREL_CORRUPT,
       "malformed database schema (t) - corrupt database"},
      {"t", "2", "CREATE TABLE t(a, a)", TAVREL_CORRUPT,
       "malformed database schema (t) - duplicate column name: a"},
      {"t", "2", "CREATE TABLE t(a PRIMARY KEY, b PRIMARY KEY)", TAVREL_CORRUPT,
       "malformed database schema (t) - table \"t\" has more than one primary key"},
      {"t", "2", "CREATE TABLE t(a UNIQUE ON CONFLICT REPLACE, UNIQUE(a) ON CONFLICT IGNORE)",
       TAVREL_CORRUPT, "malformed database schema (t) - conflicting ON CONFLICT clauses specified"},
      {"t", "2", "CREATE TABLE t(a INT PRIMARY KEY AUTOINCREMENT)", TAVREL_CORRUPT,
       "malformed database schema (t) - AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY"},
      {"nosuch", "5", nullptr, TAVREL_OK, ""},  // an automatic index of a hidden table
      {"tavrel_x", "2", "CREATE TABLE tavrel_x(a)", TAVREL_OK, ""},  // reserved names load
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql ? k.sql : "(null)");
    Db db;
    std::string message;
    EXPECT_EQ(k.rc, db.replay(k.name, k.root, k.sql, 0, &message));
    EXPECT_EQ(k.message, message);
  }
}

TEST(SchemaLoadTest, UnregisteredCollationsLoadAsPlaceholders) {
  Db db;
  ASSERT_EQ(TAVREL_OK, db.replay("t", "2", "CREATE TABLE t(a COLLATE mine)"));
  ASSERT_EQ(TAVREL_OK, db.replay("i", "3", "CREATE INDEX i ON t(a COLLATE other)"));
  // The final 0 asks for a lookup without creating an entry, so a result proves that loading made
  // it. The length -1 means the name runs to its terminator, and "MINE" finds "mine" because case
  // is ignored.
  CollSeq* p = tavrel3FindCollSeq(db.c, TAVREL_UTF8, "MINE", -1, 0);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(nullptr, p->compare);
  // Outside loading, a collation without a callback is an error.
  EXPECT_EQ("no such collation sequence: mine", db.compile("CREATE TABLE u(a COLLATE mine)"));
  EXPECT_EQ("no such collation sequence: other",
            db.compile("CREATE INDEX j ON t(a COLLATE other)"));
  // The statement names no collation. The index takes that of column a, so the error is about
  // mine.
  EXPECT_EQ("no such collation sequence: mine", db.compile("CREATE INDEX j ON t(a)"));
}

namespace {
// Bytes are compared over the shorter length, and when those are equal the shorter value sorts
// first: "ab" against "abc" gives 2 - 3 = -1.
int compareBytes(void*, int n1, const void* a, int n2, const void* b) {
  int r = std::memcmp(a, b, static_cast<std::size_t>(n1 < n2 ? n1 : n2));
  return r != 0 ? r : n1 - n2;
}
struct Needed {
  std::vector<std::string> names;
};
void onNeeded(void* arg, Connection* c, int, const char* name) {
  // The vector stores a copy of the name, so the test can read it after the callback has returned.
  static_cast<Needed*>(arg)->names.push_back(name);
  // Register only a UTF-16BE member: the lookup borrows its callback.
  CollSeq* p = tavrel3FindCollSeq(c, TAVREL_UTF16BE, name, -1, 1);
  if (p != nullptr) p->compare = compareBytes;
}
}  // namespace

TEST(SchemaLoadTest, CollationNeededCallbackSuppliesMissingCollations) {
  Db db;
  Needed needed;
  db.c->collationNeeded = onNeeded;
  db.c->collationNeededArg = &needed;
  // The null argument says that no entry has been found yet, so the name has to be resolved, which
  // leads to the callback. The 5 is the length of "fancy".
  CollSeq* p = tavrel3GetCollSeq(db.c, nullptr, "fancy", 5);
  ASSERT_NE(nullptr, p);
  // The borrowed callback keeps the encoding it reads: comparisons convert text to it.
  EXPECT_EQ(TAVREL_UTF16BE, p->encoding);
  EXPECT_EQ(&compareBytes, p->compare);
  EXPECT_EQ(p, tavrel3FindCollSeq(db.c, TAVREL_UTF8, "fancy", 5, 0));  // still the UTF-8 member
  // One lookup asks for the collation exactly once.
  ASSERT_EQ(1u, needed.names.size());
  EXPECT_EQ("fancy", needed.names[0]);
}

TEST(SchemaDdlTest, FailingStatementsGiveExactMessages) {
  struct Case {
    const char* sql;
    const char* message;
  };
  // Messages repeat a name as the statement spells it, as in T for the existing table t. A missing
  // table is reported without a database by DROP TABLE nosuch, but as main.nosuch by CREATE INDEX,
  // although that statement gives no database either.
  const Case cases[] = {
      {"CREATE TABLE t(x)", "table t already exists"},
      {"CREATE TABLE T(x)", "table T already exists"},
      {"CREATE TABLE i(x)", "there is already an index named i"},
      {"CREATE TABLE u(a, A)", "duplicate column name: A"},
      {"CREATE TABLE u(a INT PRIMARY KEY AUTOINCREMENT)",
       "AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY"},
      {"CREATE TABLE u(x DEFAULT (y))", "default value of column [x] is not constant"},
      {"CREATE TABLE tavrel_x(a)", "object name reserved for internal use: tavrel_x"},
      {"CREATE TABLE nosuch.u(a)", "unknown database nosuch"},
      {"CREATE TEMP TABLE nosuch.u(a)", "unknown database nosuch"},
      {"CREATE TABLE u(a, b REFERENCES p(x, y))",
       "foreign key on b should reference only one column of table p"},
      {"CREATE TABLE u(a, b, FOREIGN KEY(a, b) REFERENCES p(x))",
       "number of columns in foreign key does not match the number of columns in the "
       "referenced table"},
      {"CREATE TABLE u(a, FOREIGN KEY(z) REFERENCES p)",
       "unknown column \"z\" in foreign key definition"},
      {"CREATE VIEW v2 AS SELECT ?", "parameters are not allowed in views"},
      {"DROP TABLE tavrel_master", "table tavrel_master may not be dropped"},
      {"DROP TABLE nosuch", "no such table: nosuch"},
      {"DROP TABLE main.nosuch", "no such table: main.nosuch"},
      {"DROP VIEW nosuch", "no such view: nosuch"},
      {"DROP VIEW t", "use DROP TABLE to delete table t"},
      {"DROP TABLE v", "use DROP VIEW to delete view v"},
      {"DROP INDEX nosuch", "no such index: nosuch"},
      {"DROP INDEX tavrel_autoindex_t_1",
       "index associated with UNIQUE or PRIMARY KEY constraint cannot be dropped"},
      {"CREATE INDEX i ON t(a)", "index i already exists"},
      {"CREATE INDEX t ON t(a)", "there is already a table named t"},
      {"CREATE INDEX j ON t(z)", "table t has no column named z"},
      {"CREATE INDEX j ON v(a)", "views may not be indexed"},
      {"CREATE INDEX j ON tavrel_master(name)", "table tavrel_master may not be indexed"},
      {"CREATE INDEX j ON nosuch(a)", "no such table: main.nosuch"},
      {"CREATE INDEX tavrel_j ON t(a)", "object name reserved for internal use: tavrel_j"},
      {"REINDEX nosuch", "unable to identify the object to be reindexed"},
      {"ALTER TABLE nosuch RENAME TO u", "no such table: nosuch"},
      {"ALTER TABLE t RENAME TO i", "there is already another table or index with this name: i"},
      {"ALTER TABLE t RENAME TO v", "there is already another table or index with this name: v"},
      {"ALTER TABLE tavrel_master RENAME TO u", "table tavrel_master may not be altered"},
      {"ALTER TABLE t RENAME TO tavrel_u", "object name reserved for internal use: tavrel_u"},
      {"ALTER TABLE v RENAME TO w", "view v may not be altered"},
      {"ALTER TABLE v ADD COLUMN c", "Cannot add a column to a view"},
      {"ALTER TABLE t ADD COLUMN a", "duplicate column name: a"},
      {"ALTER TABLE t ADD COLUMN c INTEGER PRIMARY KEY", "Cannot add a PRIMARY KEY column"},
      {"ALTER TABLE t ADD COLUMN c NOT NULL",
       "Cannot add a NOT NULL column with default value NULL"},
      {"ALTER TABLE t ADD COLUMN c NOT NULL DEFAULT NULL",
       "Cannot add a NOT NULL column with default value NULL"},
      {"ALTER TABLE t ADD COLUMN c DEFAULT (1 + 1)",
       "Cannot add a column with non-constant default"},
      {"ATTACH 'x' AS y + z", "no such column: z"},
      {"CREATE VIEW main.w AS SELECT * FROM temp.t",
       "view w cannot reference objects in database temp"},
      {"CREATE VIEW w AS SELECT (SELECT 1 FROM temp.t)",
       "view w cannot reference objects in database temp"},
      {"DETACH x.y", "no such column: x.y"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    Db db;
    // The UNIQUE on b is needed: it makes tavrel_autoindex_t_1, which one of the DROP INDEX cases
    // names.
    ASSERT_EQ(TAVREL_OK, db.replay("t", "2", "CREATE TABLE t(a, b UNIQUE)"));
    ASSERT_EQ(TAVREL_OK, db.replay("i", "3", "CREATE INDEX i ON t(a)"));
    ASSERT_EQ(TAVREL_OK, db.replay("v", "0", "CREATE VIEW v AS SELECT a FROM t"));
    EXPECT_EQ(k.message, db.compile(k.sql));
  }
}

// Existence is decided by name alone. The new t(x) and the index on b differ from the existing
// definitions, yet both statements pass without a message.
TEST(SchemaDdlTest, IfExistsAndIfNotExistsSucceedSilently) {
  const char* cases[] = {
      "CREATE TABLE IF NOT EXISTS t(x)", "CREATE INDEX IF NOT EXISTS i ON t(b)",
      "DROP TABLE IF EXISTS nosuch",     "DROP VIEW IF EXISTS nosuch",
      "DROP INDEX IF EXISTS nosuch",
  };
  for (const char* sql : cases) {
    SCOPED_TRACE(sql);
    Db db;
    ASSERT_EQ(TAVREL_OK, db.replay("t", "2", "CREATE TABLE t(a, b)"));
    ASSERT_EQ(TAVREL_OK, db.replay("i", "3", "CREATE INDEX i ON t(a)"));
    EXPECT_EQ("", db.compile(sql));
  }
}

namespace {
// Collects the authorizer's questions and holds the one answer given to all of them. The
// connection has only a pointer to it, so it must live as long as statements are compiled.
struct AuthLog {
  std::vector<std::string> calls;
  int answer = TAVREL_OK;
};
// Each call becomes one line holding the code and three arguments, with {} for a null one, for
// example "18 tavrel_master {} main". The final argument is not logged.
int authorize(void* arg, int code, const char* a, const char* b, const char* d, const char*) {
  auto* log = static_cast<AuthLog*>(arg);
  log->calls.push_back(std::to_string(code) + " " + (a ? a : "{}") + " " + (b ? b : "{}") + " " +
                       (d ? d : "{}"));
  return log->answer;
}
}  // namespace

TEST(SchemaDdlTest, AuthorizerSeesTheDdlActions) {
  struct Case {
    const char* sql;
    int answer;
    std::vector<std::string> calls;
    const char* message;
  };
  // Each statement stops at its first question unless the answer is TAVREL_OK. TAVREL_DENY gives
  // an error, TAVREL_IGNORE drops the statement without a message, and a value such as 7 is
  // reported as illegal. DETACH asks before it looks for the database: aux is not attached here,
  // yet the message is about authorization.
  const Case cases[] = {
      {"CREATE TABLE u(a)", TAVREL_DENY, {"18 tavrel_master {} main"}, "not authorized"},
      {"CREATE TEMP VIEW w AS SELECT 1", TAVREL_IGNORE, {"18 tavrel_temp_master {} temp"}, ""},
      {"DROP TABLE t", TAVREL_DENY, {"9 tavrel_master {} main"}, "not authorized"},
      {"DROP INDEX i",
       7,
       {"9 tavrel_master {} main"},
       "illegal return value (7) from the authorization function - should be TAVREL_OK, "
       "TAVREL_IGNORE, or TAVREL_DENY"},
      {"CREATE INDEX j ON t(a)", TAVREL_IGNORE, {"18 tavrel_master {} main"}, ""},
      {"ATTACH 'f.db' AS aux", TAVREL_DENY, {"24 f.db {} {}"}, "not authorized"},
      {"ATTACH 'f.db' AS aux", TAVREL_IGNORE, {"24 f.db {} {}"}, ""},
      {"DETACH \"aux\"", TAVREL_DENY, {"25 aux {} {}"}, "not authorized"},
      {"ALTER TABLE t RENAME TO w", TAVREL_DENY, {"26 main t {}"}, "not authorized"},
      {"ALTER TABLE t ADD COLUMN c", TAVREL_DENY, {"26 main t {}"}, "not authorized"},
      {"REINDEX i", TAVREL_DENY, {"27 i {} main"}, "not authorized"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    Db db;
    ASSERT_EQ(TAVREL_OK, db.replay("t", "2", "CREATE TABLE t(a, b)"));
    ASSERT_EQ(TAVREL_OK, db.replay("i", "3", "CREATE INDEX i ON t(a)"));
    AuthLog log;
    log.answer = k.answer;
    // Installed after the rows are replayed, so the log holds only the questions of the statement
    // under test.
    db.c->authorizer = authorize;
    db.c->authorizerArg = &log;
    EXPECT_EQ(k.message, db.compile(k.sql));
    EXPECT_EQ(k.calls, log.calls);
  }
}

TEST(SchemaDdlTest, AuthorizerAllowingSeesEveryActionInOrder) {
  struct Case {
    const char* sql;
    std::vector<std::string> calls;
  };
  // The master-table edit is asked about first, then the action itself. Dropping a table or view
  // adds a third question, code 9 on the object. Creating a table has code 2 in main but 4 in
  // temp, and index actions pass the table name as second argument.
  const Case cases[] = {
      {"CREATE TABLE u(a)", {"18 tavrel_master {} main", "2 u {} main"}},
      {"CREATE TEMP TABLE u(a)", {"18 tavrel_temp_master {} temp", "4 u {} temp"}},
      {"CREATE VIEW w AS SELECT 1", {"18 tavrel_master {} main", "8 w {} main"}},
      {"DROP TABLE t", {"9 tavrel_master {} main", "11 t {} main", "9 t {} main"}},
      {"DROP VIEW v", {"9 tavrel_master {} main", "17 v {} main", "9 v {} main"}},
      {"DROP INDEX i", {"9 tavrel_master {} main", "10 i t main"}},
      {"CREATE INDEX j ON t(a)", {"18 tavrel_master {} main", "1 j t main"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    Db db;
    ASSERT_EQ(TAVREL_OK, db.replay("t", "2", "CREATE TABLE t(a, b)"));
    ASSERT_EQ(TAVREL_OK, db.replay("i", "3", "CREATE INDEX i ON t(a)"));
    ASSERT_EQ(TAVREL_OK, db.replay("v", "0", "CREATE VIEW v AS SELECT a FROM t"));
    AuthLog log;
    db.c->authorizer = authorize;
    db.c->authorizerArg = &log;
    (void)db.compile(k.sql);  // the program may not be complete yet; the calls are
    // Calls after the listed ones come from the nested master-table edits, which other
    // statement kinds make.
    ASSERT_GE(log.calls.size(), k.calls.size());
    // The size check above must come first, since resize would otherwise pad a short log with
    // empty strings.
    log.calls.resize(k.calls.size());
    EXPECT_EQ(k.calls, log.calls);
  }
}

// ---- The authorizer's read check of a resolved column ----

#include "parse/token_codes.h"

// Calls the check directly on a hand-made column node, so no statement is parsed and exactly one
// question is expected.
TEST(SchemaResolveTest, AuthorizerReadCheck) {
  struct Case {
    int answer;
    const char* table;
    int column;  // -1: the rowid
    const char* message;
    int op;  // the node afterwards
    const char* call;
  };
  // TAVREL_IGNORE turns the node into a NULL constant without an error. Column -1 is reported as
  // ROWID for t, but as k for p, whose INTEGER PRIMARY KEY is the rowid. The message names the
  // database for the temporary table x and not for t in main.
  const Case cases[] = {
      {TAVREL_OK, "t", 0, "", TK_COLUMN, "20 t a main"},
      {TAVREL_IGNORE, "t", 0, "", TK_NULL, "20 t a main"},
      {TAVREL_DENY, "t", 1, "access to t.b is prohibited", TK_COLUMN, "20 t b main"},
      {TAVREL_OK, "t", -1, "", TK_COLUMN, "20 t ROWID main"},
      {TAVREL_OK, "p", -1, "", TK_COLUMN, "20 p k main"},
      {TAVREL_DENY, "x", 0, "access to temp.x.a is prohibited", TK_COLUMN, "20 x a temp"},
      {5, "t", 0,
       "illegal return value (5) from the authorization function - should be TAVREL_OK, "
       "TAVREL_IGNORE, or TAVREL_DENY",
       TK_COLUMN, "20 t a main"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.table) + "." + std::to_string(k.column));
    Db db;
    ASSERT_EQ(TAVREL_OK, db.replay("t", "2", "CREATE TABLE t(a, b)"));
    ASSERT_EQ(TAVREL_OK, db.replay("p", "3", "CREATE TABLE p(k INTEGER PRIMARY KEY)"));
    ASSERT_EQ(TAVREL_OK, db.replay("x", "2", "CREATE TABLE x(a)", 1));
    AuthLog log;
    log.answer = k.answer;
    db.c->authorizer = authorize;
    db.c->authorizerArg = &log;
    Expr node;
    // Everything but the operator, the column number and the table stays zero.
    std::memset(&node, 0, sizeof node);
    node.op = TK_COLUMN;
    node.column = k.column;
    node.tableObject = db.table(k.table);
    ASSERT_NE(nullptr, node.tableObject);
    Parse parse;
    std::memset(&parse, 0, sizeof parse);
    parse.db = db.c;
    int rc = tavrel3AuthReadCheck(&parse, &node);
    EXPECT_EQ(k.message, std::string(parse.errMsg != nullptr ? parse.errMsg : ""));
    // Only a case with a message may return an error, so TAVREL_IGNORE has to return success.
    EXPECT_EQ(k.message[0] == 0 ? TAVREL_OK : TAVREL_ERROR, rc);
    EXPECT_EQ(k.op, node.op);
    ASSERT_EQ(1u, log.calls.size());
    EXPECT_EQ(k.call, log.calls[0]);
    tavrel3DbFree(db.c, parse.errMsg);
  }
}

// ---- Allocation failure at every step of building and of compiling DDL ----

#include "support/fail_malloc.h"

// Run n makes allocation number n fail, counted from the first replayed row, and then checks the
// schema that is left. The loop ends at the first n that no allocation reaches, when each earlier
// one has failed once.
TEST(SchemaAllocTest, EveryFailedAllocationLeavesAValidSchema) {
  const char* const replayed[][3] = {
      {"t", "2",
       "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE COLLATE nocase DEFAULT 'x', "
       "c REFERENCES p(x) ON DELETE CASCADE, CHECK(b <> ''), UNIQUE(b, c))"},
      {"i", "4", "CREATE INDEX i ON t(c DESC, b COLLATE rtrim)"},
      {"v", "0", "CREATE VIEW v AS SELECT a FROM t WHERE b IN (SELECT 1)"},
  };
  const char* const compiled[] = {
      "DROP TABLE t",
      "CREATE INDEX j ON t(b)",
      "ALTER TABLE t ADD COLUMN z DEFAULT 3",
      "ALTER TABLE t RENAME TO u",
      "ATTACH 'x' AS y",
      "CREATE TABLE q(a UNIQUE, b INTEGER PRIMARY KEY)",
      "DROP INDEX i",
      "REINDEX",
  };
  for (int n = 0; n < 20000; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    Db db;
    // Memory from the lookaside pool would not pass through the failing allocator, so those
    // allocations would never be made to fail.
    ASSERT_EQ(TAVREL_OK, tavrel3_db_config(db.c, 1001, nullptr, 0, 0));  // no lookaside
    bool fired;
    {
      // Created after the connection is open and disarmed before the checks, so only the replayed
      // rows and compiled statements are affected.
      FailMalloc fail({.failAt = n});
      for (const auto& row : replayed) {
        (void)db.replay(row[0], row[1], row[2]);
        // The failure mark is cleared by hand so that the statements after the failed one still
        // run, on whatever schema it left behind.
        db.c->allocFailed = 0;
      }
      for (const char* sql : compiled) {
        (void)db.compile(sql);
        db.c->allocFailed = 0;
      }
      fired = fail.fired();
      fail.disarm();
    }
    // Whatever was built is consistent: a full reset frees it, and the tables that exist
    // answer lookups.
    Table* t = db.table("t");
    // The table is missing when the failure hit its own row, which is a valid outcome.
    if (t != nullptr) {
      // Every index in the list must point back to this table, which shows that no half-made index
      // was linked in.
      for (Index* x = t->indexes; x != nullptr; x = x->next) EXPECT_EQ(t, x->table);
    }
    tavrel3ResetInternalSchema(db.c, 0);
    EXPECT_EQ(nullptr, db.table("t"));
    if (!fired) {
      EXPECT_GT(n, 200);  // the statements allocate far more than this: the plan did fail
      return;
    }
  }
  // The limit turns an endless loop into a test failure, should every run keep hitting an
  // allocation.
  FAIL() << "more than 20000 allocations";
}

// ---- The header checks of loading and the cookie protocol, on real files ----

#include "btree/btree.h"
#include "support/temp_dir.h"

namespace {

// Writes meta values of the database file `path` through a B-tree of its own connection.
void writeMeta(const std::string& path, std::initializer_list<std::pair<int, std::uint32_t>> meta) {
  // The function returns void because the ASSERT macros need it. In the tests below, index 1 is
  // the schema cookie, 2 the file format and 5 the text encoding.
  Connection* c = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3_open(path.c_str(), &c));
  Btree* bt = c->databases[0].btree;
  ASSERT_NE(nullptr, bt);
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
  for (const auto& [index, value] : meta)
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeUpdateMeta(bt, index, value));
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
  // Closing here lets the next connection read the committed values from the file.
  tavrel3_close(c);
}

// Loads the schema of `path` on a new connection; returns the result and the message. These
// files have no master-table rows but a header that says they are not empty: recovery mode
// (which accepts whatever part of a schema loads) keeps the reading of the master table out
// of what the header tests look at.
int load(const std::string& path, std::string* message, Connection** keep = nullptr) {
  Connection* c = nullptr;
  EXPECT_EQ(TAVREL_OK, tavrel3_open(path.c_str(), &c));
  // This has to be set before tavrel3Init, which does the reading.
  c->flags |= TAVREL_RecoveryMode;
  char* err = nullptr;
  int rc = tavrel3Init(c, &err);
  *message = err != nullptr ? err : "";
  tavrel3DbFree(c, err);
  // With keep set, the open connection passes to the caller, who must close it. That happens on
  // failure too, so a test can look at the schema after a failed load.
  if (keep != nullptr) {
    *keep = c;
  } else {
    tavrel3_close(c);
  }
  return rc;
}

}  // namespace

TEST(SchemaLoadTest, HeaderChecksOfTheFileFormatAndEncoding) {
  struct Case {
    std::uint32_t format;
    std::uint32_t encoding;
    int rc;
    const char* message;
    int connectionEncoding;
  };
  // Formats 1 and 4 load and 5 is refused. Encoding 1 in the header becomes UTF-8 and 2 becomes
  // UTF-16LE. The 0 in the last row is not compared, because that load fails.
  const Case cases[] = {
      {4, 1, TAVREL_OK, "", TAVREL_UTF8},
      {1, 2, TAVREL_OK, "", TAVREL_UTF16LE},
      {5, 1, TAVREL_ERROR, "unsupported file format", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.format);
    TempDir dir;
    std::string path = dir.file("h.db");
    writeMeta(path, {{2, k.format}, {5, k.encoding}});
    std::string message;
    Connection* c = nullptr;
    EXPECT_EQ(k.rc, load(path, &message, &c));
    if (k.rc != TAVREL_OK) EXPECT_EQ(k.message, message);
    if (k.rc == TAVREL_OK) {
      EXPECT_NE(0, c->databases[0].schema->flags & DB_SchemaLoaded);
      EXPECT_EQ(k.connectionEncoding, c->databases[0].schema->encoding);
    } else {
      EXPECT_EQ(0, c->databases[0].schema->flags & DB_SchemaLoaded);  // reset: tries again
    }
    tavrel3_close(c);
  }
}

TEST(SchemaLoadTest, AttachingADatabaseOfAnotherEncodingFails) {
  TempDir dir;
  std::string main = dir.file("main.db");
  std::string other = dir.file("other.db");
  writeMeta(main, {{2, 4}, {5, 2}});   // UTF-16LE
  writeMeta(other, {{2, 4}, {5, 1}});  // UTF-8
  std::string message;
  Connection* c = nullptr;
  // The main schema is loaded first, so its encoding is already settled when ATTACH compares the
  // other file with it.
  ASSERT_EQ(TAVREL_OK, load(main, &message, &c));
  char* err = nullptr;
  std::string sql = "ATTACH '" + other + "' AS aux";
  // Unlike compile(), this runs the statement, since the other file is opened and checked only
  // when ATTACH executes. The message is released with tavrel3_free, not through the connection.
  EXPECT_EQ(TAVREL_ERROR, tavrel3_exec(c, sql.c_str(), nullptr, nullptr, &err));
  EXPECT_STREQ("attached databases must use the same text encoding as main database", err);
  tavrel3_free(err);
  // Main and temp are the two that remain.
  EXPECT_EQ(2, c->databaseCount);  // the failed entry is gone
  tavrel3_close(c);
}

TEST(SchemaLoadTest, AChangedCookieResetsTheSchemaOfThatDatabase) {
  TempDir dir;
  std::string path = dir.file("c.db");
  // The file starts with cookie 7 and a format and encoding that load without error.
  writeMeta(path, {{1, 7}, {2, 4}, {5, 1}});
  std::string message;
  Connection* c = nullptr;
  ASSERT_EQ(TAVREL_OK, load(path, &message, &c));
  EXPECT_EQ(7, c->databases[0].schema->cookie);
  EXPECT_TRUE(tavrel3SchemaIsValid(c));
  // Another connection changes the schema cookie in the file.
  writeMeta(path, {{1, 8}});
  // This call does more than compare: on finding 8 in the file against the 7 in memory, it also
  // resets that schema, which the cleared flag below shows.
  EXPECT_FALSE(tavrel3SchemaIsValid(c));
  EXPECT_EQ(0, c->databases[0].schema->flags & DB_SchemaLoaded);
  char* err = nullptr;
  // The schema has to be loaded again to pick up cookie 8, and only then does the check pass.
  ASSERT_EQ(TAVREL_OK, tavrel3Init(c, &err));
  EXPECT_EQ(8, c->databases[0].schema->cookie);
  EXPECT_TRUE(tavrel3SchemaIsValid(c));
  tavrel3_close(c);
}
