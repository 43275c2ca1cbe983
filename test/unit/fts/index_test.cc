// The stored index through a connection: segments whose interior nodes need more than one
// height, standalone leaves, level merges and optimize, each read back term by term; and a
// damaged block refused instead of followed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/connection.h"
#include "main/tavrel3.h"
#include "support/fail_malloc.h"
#include "support/temp_dir.h"

namespace {

class Fts3IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TAVREL_OK, tavrel3_open(dir_.file("fts.db").c_str(), &c_));
    exec("CREATE VIRTUAL TABLE t USING fts3(x)");
  }
  void TearDown() override { EXPECT_EQ(TAVREL_OK, tavrel3_close(c_)); }

  void exec(const std::string& sql) {
    char* message = nullptr;
    int rc = tavrel3_exec(c_, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(TAVREL_OK, rc) << sql << ": " << (message ? message : "");
    tavrel3_free(message);
  }
  // The first column of every row as text, or "error: <message>".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    tavrel3_stmt* s = nullptr;
    int rc = tavrel3_prepare_v2(c_, sql.c_str(), -1, &s, nullptr);
    while (rc == TAVREL_OK && (rc = tavrel3_step(s)) == TAVREL_ROW) {
      const unsigned char* text = tavrel3_column_text(s, 0);
      out.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      rc = TAVREL_OK;
    }
    if (rc != TAVREL_DONE) out.push_back(std::string("error: ") + tavrel3_errmsg(c_));
    tavrel3_finalize(s);
    return out;
  }
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? "" : r[0];
  }

  TempDir dir_;
  Connection* c_ = nullptr;
};

// Terms longer than 1024 bytes get leaves of their own. Pairs share all but their last byte,
// so every second leaf needs a separator of more than 1024 bytes: interior nodes fill after a
// few children and the segment grows several heights.
std::string longTerm(int i) {
  return std::to_string(1000 + i / 2) + std::string(1100, 'x') + (i % 2 ? "b" : "a");
}

TEST_F(Fts3IndexTest, TallSegmentFindsEveryTerm) {
  exec("BEGIN");
  for (int i = 0; i < 600; i++) {
    exec("INSERT INTO t(docid, x) VALUES(" + std::to_string(i + 1) + ", '" + longTerm(i) + " shared')");
  }
  exec("COMMIT");
  EXPECT_EQ("1", one("SELECT count(*) FROM t_segdir"));
  // The root's first byte is its height: above 1 means interior nodes of several heights.
  EXPECT_GT(std::stoi(one("SELECT hex(substr(root, 1, 1)) FROM t_segdir")), 1);
  for (int i = 0; i < 600; i += 7) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::vector<std::string>{std::to_string(i + 1)},
              rows("SELECT docid FROM t WHERE t MATCH '" + longTerm(i) + "'"));
  }
  EXPECT_EQ("600", one("SELECT count(*) FROM t WHERE t MATCH 'shared'"));
  // Prefixes spanning many leaves and nodes: pairs 1010..1019, and all.
  EXPECT_EQ("20", one("SELECT count(*) FROM t WHERE t MATCH '101*'"));
  EXPECT_EQ("600", one("SELECT count(*) FROM t WHERE t MATCH '1*'"));
  EXPECT_EQ("0", one("SELECT count(*) FROM t WHERE t MATCH '" + longTerm(600) + "'"));
}

TEST_F(Fts3IndexTest, MergesCascadeAndOptimizeKeepsTheNewestText) {
  // 16 * 17 + 1 flushes: level 0 merges 17 times; the 17th merge first merges the 16 level-1
  // segments into level 2, then writes its own as level 1, idx 0.
  for (int i = 1; i <= 273; i++) {
    exec("INSERT INTO t(docid, x) VALUES(" + std::to_string(i) + ", 'all d" + std::to_string(i) +
         (i % 2 ? " odd" : " even") + "')");
  }
  EXPECT_EQ((std::vector<std::string>{"0 1", "1 1", "2 1"}),
            rows("SELECT level || ' ' || count(*) FROM t_segdir GROUP BY level ORDER BY level"));
  exec("UPDATE t SET x = 'changed' WHERE docid = 10");
  exec("DELETE FROM t WHERE docid = 11");
  EXPECT_EQ("271", one("SELECT count(*) FROM t WHERE t MATCH 'all'"));
  EXPECT_EQ("136", one("SELECT count(*) FROM t WHERE t MATCH 'odd'"));
  EXPECT_EQ("Index optimized", one("SELECT optimize(t) FROM t LIMIT 1"));
  EXPECT_EQ((std::vector<std::string>{"2 0"}), rows("SELECT level || ' ' || idx FROM t_segdir"));
  EXPECT_EQ("271", one("SELECT count(*) FROM t WHERE t MATCH 'all'"));
  EXPECT_EQ("10", one("SELECT docid FROM t WHERE t MATCH 'changed'"));
  EXPECT_EQ("0", one("SELECT count(*) FROM t WHERE t MATCH 'd10 OR d11'"));
  EXPECT_EQ("Index already optimal", one("SELECT optimize(t) FROM t LIMIT 1"));
  EXPECT_EQ("ok", one("PRAGMA integrity_check"));
}

TEST_F(Fts3IndexTest, DamagedBlockIsAnErrorNotAResult) {
  exec("BEGIN");
  for (int i = 0; i < 50; i++) {
    exec("INSERT INTO t(docid, x) VALUES(" + std::to_string(i + 1) + ", '" + longTerm(i) + "')");
  }
  exec("COMMIT");
  ASSERT_NE("0", one("SELECT count(*) FROM t_segments"));
  exec("UPDATE t_segments SET block = x'00ff'");
  auto r = rows("SELECT docid FROM t WHERE t MATCH '" + longTerm(3) + "'");
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(0u, r[0].rfind("error: ", 0)) << r[0];
  exec("DELETE FROM t_segments");
  r = rows("SELECT docid FROM t WHERE t MATCH '" + longTerm(3) + "'");
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(0u, r[0].rfind("error: ", 0)) << r[0];
}

// Every allocation of declaring, writing, querying and optimizing may fail: the statement fails
// cleanly (nothing leaks, the connection stays usable and closes) or succeeds completely.
TEST(Fts3AllocTest, AllocationFailureAtEveryStep) {
  const char* sql =
      "CREATE VIRTUAL TABLE t USING fts3(a, b, tokenize porter);"
      "BEGIN; INSERT INTO t VALUES('running dogs', 'x y'); INSERT INTO t VALUES('dog', 'z');"
      "COMMIT; INSERT INTO t(docid, a) VALUES(1000, 'late dogs');"
      "SELECT offsets(t), snippet(t) FROM t WHERE t MATCH 'dog* -late OR \"x y\"';"
      "UPDATE t SET b = 'w' WHERE docid = 2; DELETE FROM t WHERE docid = 1;"
      "SELECT optimize(t) FROM t LIMIT 1;";
  for (int n = 0; n < 20000; n++) {
    TempDir dir;
    Connection* c = nullptr;
    ASSERT_EQ(TAVREL_OK, tavrel3_open(dir.file("f.db").c_str(), &c));
    bool fired = false;
    {
      FailMalloc fail({.failAt = n});
      int rc = tavrel3_exec(c, sql, nullptr, nullptr, nullptr);
      fired = fail.fired();
      fail.disarm();
      if (!fired) EXPECT_EQ(TAVREL_OK, rc) << tavrel3_errmsg(c);
    }
    (void)tavrel3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
    EXPECT_EQ(TAVREL_OK, tavrel3_exec(c, "SELECT * FROM tavrel_master", nullptr, nullptr, nullptr));
    EXPECT_EQ(TAVREL_OK, tavrel3_close(c)) << "fault at allocation " << n;
    if (!fired) return;
  }
  FAIL() << "more than 20000 allocations";
}

}  // namespace
