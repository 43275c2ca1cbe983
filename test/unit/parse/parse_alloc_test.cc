// The parser and its trees under allocation failure (the Nth allocation fails, for every N until
// none does), and tree duplication in its full and compact forms. The sanitizer build checks
// that nothing leaks or is freed twice on any of these paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "main/connection.h"
#include "os/global.h"
#include "os/mem.h"
#include "parse/parse.h"
#include "parse/token_codes.h"
#include "vdbe/vdbe.h"

namespace {

// Fails the Nth allocation and, when persistent, every later one. Blocks still come from the
// saved methods, so free and size work on them unchanged.
class FailingAllocator {
 public:
  explicit FailingAllocator(int failAt, bool persistent) {
    tavrel3Free(tavrel3Malloc(8));  // set the allocator up before its slots are swapped
    saved_ = tavrel3Config.mem;
    state_ = {failAt, persistent, 0, false};
    tavrel3Config.mem.malloc = [](int n) -> void* { return fail() ? nullptr : saved_.malloc(n); };
    tavrel3Config.mem.realloc = [](void* p, int n) -> void* {
      return fail() ? nullptr : saved_.realloc(p, n);
    };
  }
  ~FailingAllocator() { tavrel3Config.mem = saved_; }
  bool fired() const { return state_.fired; }

 private:
  struct State {
    int failAt;
    bool persistent;
    int calls;
    bool fired;
  };
  static bool fail() {
    int call = state_.calls++;
    if (call == state_.failAt || (state_.persistent && call > state_.failAt)) {
      state_.fired = true;
      return true;
    }
    return false;
  }
  static inline MemMethods saved_;
  static inline State state_;
};

class ParseAllocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TAVREL_OK, tavrel3_open(":memory:", &c_));
    // Every allocation must reach the failing methods: no lookaside.
    ASSERT_EQ(TAVREL_OK, tavrel3_db_config(c_, 1001, nullptr, 0, 0));
  }
  void TearDown() override { tavrel3_close(c_); }
  Connection* c_ = nullptr;
};

const char* const kStatements[] = {
    "SELECT DISTINCT a AS x, t.*, f(DISTINCT b, 'q''s'), CASE a WHEN 1 THEN 2 ELSE 3 END "
    "FROM t LEFT JOIN u ON t.a = u.b, (SELECT 1) AS s USING (z), (a JOIN b) AS j "
    "WHERE a IN (1, 2, ?) AND b NOT IN (SELECT c FROM d) AND e BETWEEN :x AND :x "
    "AND f NOT LIKE 'a%' ESCAPE '!' AND EXISTS (SELECT 1) AND g IN main.h "
    "GROUP BY a, b HAVING count(*) > 1 ORDER BY 1 DESC, 2 LIMIT 10 OFFSET 5",
    "SELECT 1 UNION SELECT 2 UNION ALL SELECT 3 EXCEPT SELECT \"x\" INTERSECT SELECT [y]",
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b DEFAULT -1, c DEFAULT 'x' CHECK(c <> ''), "
    "d REFERENCES u(x, y), PRIMARY KEY(a COLLATE nocase, b DESC), UNIQUE(c))",
    "CREATE TRIGGER tr AFTER UPDATE OF a, b ON t WHEN new.a > 1 BEGIN "
    "INSERT INTO u (a, b) VALUES (new.a, new.b); UPDATE u SET a = 1 WHERE b; "
    "DELETE FROM u WHERE a = old.a; SELECT RAISE(ABORT, 'no'); END",
    "INSERT INTO t (a, b) SELECT x, y FROM u; UPDATE t SET a = 1, b = 2 WHERE c",
    "SELECT x FROM t WHERE", "SELECT 1 FROM a INNER OUTER JOIN b",
};

TEST_F(ParseAllocTest, EveryFailurePointIsCleanAndReported) {
  for (bool persistent : {false, true}) {
    for (const char* sql : kStatements) {
      SCOPED_TRACE(sql);
      int n = 0;
      for (; n < 5000; n++) {
        Parse parse;
        std::memset(&parse, 0, sizeof parse);
        parse.db = c_;
        char* message = nullptr;
        bool fired;
        int errors;
        {
          FailingAllocator fail(n, persistent);
          errors = tavrel3RunParser(&parse, sql, &message);
          fired = fail.fired();
        }
        // Failed either way; the count can be 0 when even the message could not be made.
        EXPECT_TRUE(errors > 0 || parse.rc == TAVREL_NOMEM) << "fault at call " << n;
        if (c_->allocFailed) {
          EXPECT_EQ(TAVREL_NOMEM, parse.rc) << "fault at call " << n;
        } else {
          EXPECT_EQ(TAVREL_ERROR, parse.rc) << "fault at call " << n;
        }
        tavrel3DbFree(c_, message);
        tavrel3VdbeDelete(parse.vdbe);
        c_->allocFailed = 0;
        if (!fired) break;
      }
      EXPECT_LT(n, 5000) << "more than 5000 allocations";
      EXPECT_GT(n, 5) << "the failing allocator was not reached";
    }
  }
}

// ---- Duplication ----

class DupTest : public ParseAllocTest {
 protected:
  Select* parseSelect(const char* sql) {
    Parse parse;
    std::memset(&parse, 0, sizeof parse);
    parse.db = c_;
    parse.retainSelect = 1;
    char* message = nullptr;
    tavrel3RunParser(&parse, sql, &message);
    tavrel3DbFree(c_, message);
    return parse.retainedSelect;
  }
};

// Children of a node: token-only and span-only nodes have none (their records end before).
struct Children {
  const Expr* left;
  const Expr* right;
  const ExprList* list;
};
Children childrenOf(const Expr* e) {
  if (e->flags & (EP_TokenOnly | EP_SpanOnly)) return {nullptr, nullptr, nullptr};
  return {e->left, e->right, (e->flags & EP_xIsSelect) ? nullptr : e->x.list};
}

// Structural equality of two trees, over what every form keeps.
void expectSameTree(const Expr* a, const Expr* b, int depth = 0) {
  if (a == nullptr || b == nullptr) {
    EXPECT_EQ(a == nullptr, b == nullptr);
    return;
  }
  SCOPED_TRACE(depth);
  EXPECT_EQ(a->op, b->op);
  EXPECT_EQ(a->token.view(), b->token.view());
  Children ca = childrenOf(a);
  Children cb = childrenOf(b);
  expectSameTree(ca.left, cb.left, depth + 1);
  expectSameTree(ca.right, cb.right, depth + 1);
  bool aSelect = (a->flags & EP_xIsSelect) != 0;
  ASSERT_EQ(aSelect, (b->flags & EP_xIsSelect) != 0);
  if (!aSelect) {
    const ExprList* la = ca.list;
    const ExprList* lb = cb.list;
    ASSERT_EQ(la == nullptr, lb == nullptr);
    if (la != nullptr) {
      ASSERT_EQ(la->count, lb->count);
      for (int i = 0; i < la->count; i++) expectSameTree(la->items[i].expr, lb->items[i].expr);
    }
  }
}

TEST_F(DupTest, FullAndCompactCopiesKeepTheTree) {
  Select* s = parseSelect(
      "SELECT a + 'b''c' * f(x, [y]), CASE WHEN p THEN q END, z IN (SELECT 1), -w, "
      "v NOT BETWEEN 1 AND 2 FROM t WHERE u = ? ORDER BY 1 DESC LIMIT 3");
  ASSERT_NE(nullptr, s);
  for (int flags : {0, EXPRDUP_REDUCE, EXPRDUP_REDUCE | EXPRDUP_SPAN,
                    EXPRDUP_REDUCE | EXPRDUP_ALWAYS_SPAN}) {
    SCOPED_TRACE(flags);
    Select* copy = tavrel3SelectDup(c_, s, flags);
    ASSERT_NE(nullptr, copy);
    ASSERT_EQ(s->results->count, copy->results->count);
    for (int i = 0; i < s->results->count; i++) {
      expectSameTree(s->results->items[i].expr, copy->results->items[i].expr);
    }
    expectSameTree(s->where, copy->where);
    expectSameTree(s->limit, copy->limit);
    EXPECT_EQ(1, copy->orderBy->items[0].sortOrder);
    EXPECT_STREQ("t", copy->from->items[0].name);
    EXPECT_EQ(-1, copy->ephemeralAddr[0]);
    // A copy of the copy (full from compact, compact from compact) is the same tree again.
    Select* again = tavrel3SelectDup(c_, copy, flags ^ EXPRDUP_REDUCE);
    ASSERT_NE(nullptr, again);
    for (int i = 0; i < s->results->count; i++) {
      expectSameTree(s->results->items[i].expr, again->results->items[i].expr);
    }
    tavrel3SelectDelete(c_, again);
    tavrel3SelectDelete(c_, copy);
  }
  tavrel3SelectDelete(c_, s);
}

TEST_F(DupTest, CompactFormsKeepWhatTheyNeed) {
  Select* s = parseSelect("SELECT 'lit', (a), a + b");
  ASSERT_NE(nullptr, s);
  const Expr* literal = s->results->items[0].expr;
  const Expr* paren = s->results->items[1].expr;
  const Expr* sum = s->results->items[2].expr;

  Expr* tokenOnly = tavrel3ExprDup(c_, literal, EXPRDUP_REDUCE);
  ASSERT_NE(nullptr, tokenOnly);
  EXPECT_NE(0, tokenOnly->flags & EP_TokenOnly);
  EXPECT_EQ("'lit'", tokenOnly->token.view());
  tavrel3ExprDelete(c_, tokenOnly);

  // The span differs from the token only for (a): kept with 0x2, always kept with 0x4.
  Expr* spanOnly = tavrel3ExprDup(c_, paren, EXPRDUP_REDUCE | EXPRDUP_SPAN);
  ASSERT_NE(nullptr, spanOnly);
  EXPECT_NE(0, spanOnly->flags & EP_SpanOnly);
  EXPECT_EQ("(a)", spanOnly->span.view());
  tavrel3ExprDelete(c_, spanOnly);
  Expr* sameSpan = tavrel3ExprDup(c_, literal, EXPRDUP_REDUCE | EXPRDUP_SPAN);
  EXPECT_EQ("'lit'", sameSpan->span.view());
  tavrel3ExprDelete(c_, sameSpan);

  Expr* reduced = tavrel3ExprDup(c_, sum, EXPRDUP_REDUCE | EXPRDUP_ALWAYS_SPAN);
  ASSERT_NE(nullptr, reduced);
  EXPECT_NE(0, reduced->flags & EP_Reduced);
  EXPECT_EQ("a + b", reduced->span.view());
  ASSERT_NE(nullptr, reduced->left);
  EXPECT_NE(0, reduced->left->flags & EP_TokenOnly);  // children: flag 0x1 only
  EXPECT_EQ("a", reduced->left->token.view());
  // One allocation: the children live inside the parent's block.
  auto* base = reinterpret_cast<unsigned char*>(reduced);
  auto* child = reinterpret_cast<unsigned char*>(reduced->right);
  EXPECT_TRUE(child > base && child < base + tavrel3DbMallocSize(c_, reduced));

  Expr* full = tavrel3ExprDup(c_, reduced, 0);  // zero-extended from the compact form
  ASSERT_NE(nullptr, full);
  EXPECT_EQ(0, full->flags & (EP_Reduced | EP_TokenOnly | EP_SpanOnly));
  EXPECT_EQ(-1, full->aggIndex);
  EXPECT_EQ(2, full->height);
  expectSameTree(sum, full);
  tavrel3ExprDelete(c_, full);
  tavrel3ExprDelete(c_, reduced);

  // Without 0x2 or 0x4 the span is dropped.
  Expr* noSpan = tavrel3ExprDup(c_, sum, EXPRDUP_REDUCE);
  EXPECT_EQ(nullptr, noSpan->span.text);
  tavrel3ExprDelete(c_, noSpan);
  tavrel3SelectDelete(c_, s);
}

// Whether any token or span of the tree points into [begin, end).
bool pointsInto(const Expr* e, const char* begin, const char* end);
bool pointsInto(const Select* s, const char* begin, const char* end);
bool textIn(const Token& t, const char* begin, const char* end) {
  auto* p = reinterpret_cast<const char*>(t.text);
  return p != nullptr && std::less_equal<const char*>()(begin, p) && std::less<const char*>()(p, end);
}
bool pointsInto(const ExprList* list, const char* begin, const char* end) {
  for (int i = 0; list != nullptr && i < list->count; i++) {
    if (pointsInto(list->items[i].expr, begin, end)) return true;
  }
  return false;
}
bool pointsInto(const Expr* e, const char* begin, const char* end) {
  if (e == nullptr) return false;
  if (textIn(e->token, begin, end)) return true;
  if (!(e->flags & EP_TokenOnly) && textIn(e->span, begin, end)) return true;
  Children ch = childrenOf(e);
  if (pointsInto(ch.left, begin, end) || pointsInto(ch.right, begin, end)) return true;
  if (e->flags & (EP_TokenOnly | EP_SpanOnly)) return false;
  return (e->flags & EP_xIsSelect) ? pointsInto(e->x.select, begin, end)
                                   : pointsInto(e->x.list, begin, end);
}
bool pointsInto(const Select* s, const char* begin, const char* end) {
  for (; s != nullptr; s = s->prior) {
    if (pointsInto(s->results, begin, end) || pointsInto(s->where, begin, end) ||
        pointsInto(s->groupBy, begin, end) || pointsInto(s->having, begin, end) ||
        pointsInto(s->orderBy, begin, end) || pointsInto(s->limit, begin, end)) {
      return true;
    }
    for (int i = 0; s->from != nullptr && i < s->from->count; i++) {
      if (pointsInto(s->from->items[i].on, begin, end) ||
          pointsInto(s->from->items[i].select, begin, end)) {
        return true;
      }
    }
  }
  return false;
}

// Regression: copies kept text literals that pointed into the statement text or could not be
// dequoted (their text was not marked owned), so a copy that outlived its statement read freed
// text and coded literals with their quotes. A copy, and a copy of it, now stands on its own.
TEST_F(DupTest, CopiesOwnTheirTextAndDequoteWithoutTheStatement) {
  const int cases[] = {0, EXPRDUP_REDUCE, EXPRDUP_REDUCE | EXPRDUP_SPAN,
                       EXPRDUP_REDUCE | EXPRDUP_ALWAYS_SPAN};
  for (int flags : cases) {
    SCOPED_TRACE(flags);
    auto sql = std::make_unique<std::string>(
        "SELECT 'it''s', \"quoted id\", [br id], a + 'b', f(`c`) FROM t "
        "WHERE u = 'n''o' AND v IN (SELECT 'w' FROM (SELECT 'x'))");
    Select* s = parseSelect(sql->c_str());
    ASSERT_NE(nullptr, s);
    Select* copy = tavrel3SelectDup(c_, s, flags);
    ASSERT_NE(nullptr, copy);
    tavrel3SelectDelete(c_, s);
    // The statement text goes, its bytes overwritten first.
    const char* begin = sql->data();
    const char* end = begin + sql->size();
    std::fill(sql->begin(), sql->end(), '#');
    sql.reset();
    EXPECT_FALSE(pointsInto(copy, begin, end));
    Select* again = tavrel3SelectDup(c_, copy, flags ^ EXPRDUP_REDUCE);
    ASSERT_NE(nullptr, again);
    for (Select* t : {copy, again}) {
      ExprList* r = t->results;
      ASSERT_EQ(5, r->count);
      Expr* literal = r->items[0].expr;
      tavrel3DequoteExpr(c_, literal);
      EXPECT_EQ("it's", literal->token.view());
      // Identifiers keep their quotes (a double-quoted name may still become a string).
      EXPECT_EQ("\"quoted id\"", r->items[1].expr->token.view());
      EXPECT_EQ("[br id]", r->items[2].expr->token.view());
      // The result list keeps spans: a dequoted token does not change the literal's span.
      if (!(literal->flags & EP_TokenOnly)) EXPECT_EQ("'it''s'", literal->span.view());
      EXPECT_EQ("a + 'b'", r->items[3].expr->span.view());
      Expr* b = r->items[3].expr->right;
      tavrel3DequoteExpr(c_, b);
      EXPECT_EQ("b", b->token.view());
      Expr* u = t->where->left->right;
      tavrel3DequoteExpr(c_, u);
      EXPECT_EQ("n'o", u->token.view());
      Select* inner = t->where->right->x.select;
      Expr* w = inner->results->items[0].expr;
      tavrel3DequoteExpr(c_, w);
      EXPECT_EQ("w", w->token.view());
      Expr* x = inner->from->items[0].select->results->items[0].expr;
      tavrel3DequoteExpr(c_, x);
      EXPECT_EQ("x", x->token.view());
    }
    tavrel3SelectDelete(c_, again);
    tavrel3SelectDelete(c_, copy);
  }
}

TEST_F(DupTest, DuplicationUnderAllocationFailure) {
  Select* s = parseSelect(
      "SELECT a + f(b, 'c'), x IN (SELECT y FROM z WHERE w) FROM t AS q, (SELECT 1) ON 1 "
      "WHERE v ORDER BY 1");
  ASSERT_NE(nullptr, s);
  for (int flags : {0, EXPRDUP_REDUCE | EXPRDUP_SPAN}) {
    for (int n = 0; n < 1000; n++) {
      Select* copy;
      bool fired;
      {
        FailingAllocator fail(n, false);
        copy = tavrel3SelectDup(c_, s, flags);
        fired = fail.fired();
      }
      tavrel3SelectDelete(c_, copy);
      c_->allocFailed = 0;
      if (!fired) break;
    }
  }
  tavrel3SelectDelete(c_, s);
}

TEST_F(DupTest, ListsAndNames) {
  Parse parse;
  std::memset(&parse, 0, sizeof parse);
  parse.db = c_;
  Token a{reinterpret_cast<const unsigned char*>("[Col A]"), 7, 0};
  Token b{reinterpret_cast<const unsigned char*>("b"), 1, 0};
  IdList* ids = tavrel3IdListAppend(c_, nullptr, &a);
  ids = tavrel3IdListAppend(c_, ids, &b);
  ASSERT_NE(nullptr, ids);
  EXPECT_EQ(0, tavrel3IdListIndex(ids, "col a"));
  EXPECT_EQ(1, tavrel3IdListIndex(ids, "B"));
  EXPECT_EQ(-1, tavrel3IdListIndex(ids, "c"));
  EXPECT_EQ(5, ids->allocated);  // 5 + 2 * 0
  IdList* idsCopy = tavrel3IdListDup(c_, ids);
  EXPECT_STREQ("Col A", idsCopy->items[0].name);
  tavrel3IdListDelete(c_, idsCopy);
  tavrel3IdListDelete(c_, ids);

  ExprList* list = nullptr;
  for (int i = 0; i < 5; i++) {
    list = tavrel3ExprListAppend(&parse, list, tavrel3Expr(c_, TK_NULL, nullptr, nullptr, nullptr),
                                 i == 0 ? &a : nullptr);
  }
  ASSERT_NE(nullptr, list);
  EXPECT_EQ(5, list->count);
  EXPECT_GE(list->allocated, 12);  // grown to 2 * 4 + 4
  EXPECT_STREQ("Col A", list->items[0].name);
  // Neither expression nor name: the list comes back unchanged.
  EXPECT_EQ(list, tavrel3ExprListAppend(&parse, list, nullptr, nullptr));
  EXPECT_EQ(5, list->count);
  ExprList* listCopy = tavrel3ExprListDup(c_, list, 0);
  EXPECT_EQ(5, listCopy->allocated);
  tavrel3ExprListDelete(c_, listCopy);
  tavrel3ExprListDelete(c_, list);

  // FROM lists: qualified names, aliases, cursors.
  SrcList* from = tavrel3SrcListAppend(c_, nullptr, &b, nullptr);
  Token db{reinterpret_cast<const unsigned char*>("main"), 4, 0};
  from = tavrel3SrcListAppend(c_, from, &db, &b);
  ASSERT_NE(nullptr, from);
  EXPECT_EQ(nullptr, from->items[0].database);
  EXPECT_STREQ("main", from->items[1].database);
  EXPECT_STREQ("b", from->items[1].name);
  EXPECT_EQ(-1, from->items[1].cursor);
  tavrel3SrcListAssignCursors(&parse, from);
  EXPECT_EQ(0, from->items[0].cursor);
  EXPECT_EQ(1, from->items[1].cursor);
  tavrel3SrcListDelete(c_, from);
}

}  // namespace
