// SELECT compilation for selects without a FROM clause. Such a select sees exactly one input
// row, so WHERE decides whether that row exists, an aggregate folds it (or nothing) into one
// output row, DISTINCT and ORDER BY change nothing, and LIMIT and OFFSET keep or drop it. The
// structure (prepare, resolve, inner loop, aggregate finish, destinations) is the one the
// compiler for FROM clauses extends with the WHERE loop and the sorter.
#include "codegen/select.h"

#include <cstring>

#include "codegen/expr.h"
#include "main/connection.h"
#include "main/statement.h"
#include "os/mem.h"
#include "parse/auth.h"
#include "parse/parse_int.h"
#include "parse/resolve.h"
#include "parse/schema.h"
#include "parse/token_codes.h"
#include "util/printf.h"
#include "vdbe/vdbe.h"

void tavrel3SelectDestInit(SelectDest* dest, int kind, int parameter) {
  dest->kind = static_cast<std::uint8_t>(kind);
  dest->affinity = 0;
  dest->parameter = parameter;
  dest->firstReg = 0;
  dest->regCount = 0;
}

// ---- Preparation ------------------------------------------------------------------------

static bool hasFrom(const Select* s) { return s->from != nullptr && s->from->count > 0; }

// Expands one member: `*` needs FROM items, and FROM items need the schema.
static int expandSelect(Parse* parse, Select* s) {
  if (s->flags & SF_Expanded) return 0;
  s->flags |= SF_Expanded;
  if (hasFrom(s)) {
    SrcListItem* item = &s->from->items[0];
    if (item->select != nullptr) {
      tavrel3ErrorMsg(parse, "sub-queries in FROM are not available yet");
    } else if (tavrel3LocateTable(parse, 0, item->name, item->database) != nullptr) {
      // The table exists (its "no such table" is reported by the lookup otherwise), but the
      // loop over its rows comes with the WHERE planner.
      tavrel3ErrorMsg(parse, "SELECT from a table is not available yet");
    }
    return 1;
  }
  ExprList* results = s->results;
  for (int i = 0; results != nullptr && i < results->count; i++) {
    Expr* e = results->items[i].expr;
    if (e == nullptr) continue;
    if (e->op == TK_ALL) {
      tavrel3ErrorMsg(parse, "no tables specified");
      return 1;
    }
    if (e->op == TK_DOT && e->right != nullptr && e->right->op == TK_ALL) {
      char* name = tavrel3NameFromToken(parse->db, &e->left->token);
      tavrel3ResolveError(parse, "no such table: %s", name != nullptr ? name : "");
      tavrel3DbFree(parse->db, name);
      return 1;
    }
  }
  if (results != nullptr && results->count > parseLimit(parse->db, TAVREL_LIMIT_COLUMN)) {
    tavrel3ErrorMsg(parse, "too many columns in result set");
    return 1;
  }
  return 0;
}

void tavrel3SelectPrep(Parse* parse, Select* s, ResolveScope* outer) {
  if (s == nullptr || parseAllocFailed(parse->db) || parse->errorCount > 0) return;
  for (Select* m = s; m != nullptr; m = m->prior) {
    if (expandSelect(parse, m)) return;
  }
  tavrel3ResolveSelectNames(parse, s, outer);
}

// ---- Result column names ----------------------------------------------------------------

static void generateColumnNames(Parse* parse, Select* s) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  if (v == nullptr || parse->explain || parseAllocFailed(parse->db)) return;
  ExprList* results = s->results;
  int n = results != nullptr ? results->count : 0;
  tavrel3VdbeSetNumCols(v, n);
  for (int i = 0; i < n; i++) {
    ExprListItem* item = &results->items[i];
    if (item->name != nullptr) {
      tavrel3VdbeSetColName(v, i, 0, item->name, TAVREL_TRANSIENT);
      continue;
    }
    // Any other column is named by its SQL text.
    Expr* e = item->expr;
    char* text = tavrel3MPrintf(parse->db, "%T", e != nullptr ? &e->span : nullptr);
    if (text == nullptr) return;
    tavrel3VdbeSetColName(v, i, 0, text, TAVREL_TRANSIENT);
    tavrel3DbFree(parse->db, text);
  }
}

// ---- Destinations -----------------------------------------------------------------------

// Delivers the row in registers [first, first + count) to dest.
static void disposeRow(Parse* parse, SelectDest* dest, int first, int count) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  switch (dest->kind) {
    case SRT_Output:
      tavrel3VdbeAddOp2(v, OP_ResultRow, first, count);
      break;
    case SRT_Mem:
      tavrel3ExprCodeMove(parse, first, dest->parameter, 1);
      break;
    case SRT_Exists:
      tavrel3VdbeAddOp2(v, OP_Integer, 1, dest->parameter);
      break;
    case SRT_Discard:
      break;
    case SRT_Set: {
      // One-column key with the set's affinity.
      int record = tavrel3GetTempReg(parse);
      char affinity = dest->affinity != 0 ? dest->affinity : TAVREL_AFF_NONE;
      tavrel3VdbeAddOp4(v, OP_MakeRecord, first, 1, record, &affinity, 1);
      tavrel3VdbeAddOp2(v, OP_IdxInsert, dest->parameter, record);
      tavrel3ReleaseTempReg(parse, record);
      break;
    }
    case SRT_Union: {
      int record = tavrel3GetTempReg(parse);
      tavrel3VdbeAddOp3(v, OP_MakeRecord, first, count, record);
      tavrel3VdbeAddOp2(v, OP_IdxInsert, dest->parameter, record);
      tavrel3ReleaseTempReg(parse, record);
      break;
    }
    case SRT_Except:
      tavrel3VdbeAddOp3(v, OP_IdxDelete, dest->parameter, first, count);
      break;
    case SRT_Coroutine:
      tavrel3VdbeAddOp1(v, OP_Yield, dest->parameter);
      break;
    default:
      // Tables, sets and index destinations write B-tree records.
      tavrel3ErrorMsg(parse, "this SELECT destination is not available yet");
      break;
  }
}

// ---- One member -------------------------------------------------------------------------

// LIMIT and OFFSET over the single row: LIMIT 0 drops it, a positive OFFSET skips it, a
// negative LIMIT means none. Both must be integers ("datatype mismatch" otherwise).
static void codeLimitOffset(Parse* parse, Select* s, int skipLabel) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  if (s->limit != nullptr) {
    int reg = ++parse->registerCount;
    s->limitRegister = reg;
    tavrel3ExprCode(parse, s->limit, reg);
    tavrel3VdbeAddOp2(v, OP_MustBeInt, reg, 0);
    tavrel3VdbeAddOp2(v, OP_IfZero, reg, skipLabel);
    if (s->offset != nullptr) {
      int offset = ++parse->registerCount;
      s->offsetRegister = offset;
      tavrel3ExprCode(parse, s->offset, offset);
      tavrel3VdbeAddOp2(v, OP_MustBeInt, offset, 0);
      tavrel3VdbeAddOp2(v, OP_IfPos, offset, skipLabel);
    }
  }
}

// Delivers the row, first consuming the chain's OFFSET and LIMIT counters when given.
namespace {
// Rows of a compound with ORDER BY wait in a sorting index keyed by the ORDER BY values, then a
// sequence number (so equal keys keep their order and every key is unique), then the row.
struct Sorter {
  int cursor;
  ExprList* orderBy;  // terms carry the result column they sort by (orderByColumn)
};
}  // namespace

static void pushOntoSorter(Parse* parse, const Sorter* sorter, int first, int count) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  int terms = sorter->orderBy->count;
  int total = terms + 1 + count;
  int base = tavrel3GetTempRange(parse, total);
  for (int i = 0; i < terms; i++) {
    int k = sorter->orderBy->items[i].orderByColumn;
    tavrel3VdbeAddOp2(v, OP_SCopy, first + k - 1, base + i);
  }
  tavrel3VdbeAddOp2(v, OP_Sequence, sorter->cursor, base + terms);
  for (int j = 0; j < count; j++) tavrel3VdbeAddOp2(v, OP_SCopy, first + j, base + terms + 1 + j);
  int record = tavrel3GetTempReg(parse);
  tavrel3VdbeAddOp3(v, OP_MakeRecord, base, total, record);
  tavrel3VdbeAddOp2(v, OP_IdxInsert, sorter->cursor, record);
  tavrel3ReleaseTempReg(parse, record);
}

static void disposeCounted(Parse* parse, SelectDest* dest, int first, int count, int offsetReg,
                           int limitReg, int skip, const Sorter* sorter = nullptr) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  if (sorter != nullptr) {
    // LIMIT and OFFSET count the sorted rows as they come out.
    pushOntoSorter(parse, sorter, first, count);
    return;
  }
  if (offsetReg != 0) {
    int deliver = tavrel3VdbeMakeLabel(v);
    int addr = tavrel3VdbeAddOp1(v, OP_IfPos, offsetReg);
    tavrel3VdbeAddOp2(v, OP_Goto, 0, deliver);
    tavrel3VdbeJumpHere(v, addr);
    tavrel3VdbeAddOp2(v, OP_AddImm, offsetReg, -1);
    tavrel3VdbeAddOp2(v, OP_Goto, 0, skip);
    tavrel3VdbeResolveLabel(v, deliver);
  }
  disposeRow(parse, dest, first, count);
  if (limitReg != 0) tavrel3VdbeAddOp2(v, OP_AddImm, limitReg, -1);
}

// Codes one simple select without FROM; offsetReg and limitReg (0: none) count the rows of an
// enclosing chain, and skip is where a row the OFFSET consumes goes.
static int selectOneRowCounted(Parse* parse, Select* s, SelectDest* dest, int offsetReg,
                               int limitReg, int skip, const Sorter* sorter = nullptr) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  if (v == nullptr) return 1;
  Connection* c = parse->db;
  ExprList* results = s->results;
  int count = results != nullptr ? results->count : 0;
  if ((dest->kind == SRT_Mem || dest->kind == SRT_Set) && count > 1) {
    tavrel3ErrorMsg(parse,
                    "only a single result allowed for a SELECT that is part of an expression");
    return 1;
  }
  // Terms naming result columns by number or alias become copies of those columns.
  if ((dest->kind > SRT_Discard && tavrel3ResolveOrderGroupBy(parse, s, s->orderBy, "ORDER")) ||
      tavrel3ResolveOrderGroupBy(parse, s, s->groupBy, "GROUP")) {
    return 1;
  }
  int end = tavrel3VdbeMakeLabel(v);
  codeLimitOffset(parse, s, end);
  bool isAgg = (s->flags & SF_Aggregate) != 0;
  if (!isAgg) {
    tavrel3ExprIfFalse(parse, s->where, end, TAVREL_JUMPIFNULL);
  } else {
    AggInfo info;
    std::memset(&info, 0, sizeof(info));
    info.groupBy = s->groupBy;
    info.directMode = 0;
    ResolveScope scope;
    std::memset(&scope, 0, sizeof(scope));
    scope.parse = parse;
    scope.from = s->from;
    scope.aggInfo = &info;
    tavrel3ExprAnalyzeAggList(&scope, &info, results);
    tavrel3ExprAnalyzeAggList(&scope, &info, s->orderBy);
    tavrel3ExprAnalyzeAggregates(&scope, &info, s->having);
    if (parseAllocFailed(c) || parse->errorCount > 0) {
      tavrel3AggInfoClear(c, &info);
      return 1;
    }
    // The accumulators start empty; the single row is folded in when WHERE accepts it.
    for (int i = 0; i < info.funcCount; i++) {
      tavrel3VdbeAddOp2(v, OP_Null, 0, info.funcs[i].reg);
    }
    int noRow = tavrel3VdbeMakeLabel(v);
    // GROUP BY over one row or none: with no row there is no group and no output.
    tavrel3ExprIfFalse(parse, s->where, s->groupBy != nullptr ? end : noRow, TAVREL_JUMPIFNULL);
    for (int i = 0; i < info.funcCount; i++) {
      AggInfoFunc* f = &info.funcs[i];
      if (f->func == nullptr) continue;
      ExprList* args = (f->expr->flags & EP_xIsSelect) ? nullptr : f->expr->x.list;
      int n = args != nullptr ? args->count : 0;
      int first = n > 0 ? tavrel3GetTempRange(parse, n) : 0;
      if (n > 0) tavrel3ExprCodeExprList(parse, args, first, 1);
      if (f->func->flags & TAVREL_FUNC_NEEDCOLL) {
        CollSeq* coll = nullptr;
        for (int j = 0; j < n && coll == nullptr; j++) {
          coll = tavrel3ExprCollSeq(parse, args->items[j].expr);
        }
        if (coll == nullptr) coll = c->defaultCollation;
        tavrel3VdbeAddOp4(v, OP_CollSeq, 0, 0, 0, reinterpret_cast<const char*>(coll), P4_COLLSEQ);
      }
      tavrel3VdbeAddOp4(v, OP_AggStep, 0, first, f->reg, reinterpret_cast<const char*>(f->func),
                        P4_FUNCDEF);
      tavrel3VdbeChangeP5(v, static_cast<std::uint8_t>(n));
      if (n > 0) tavrel3ReleaseTempRange(parse, first, n);
    }
    tavrel3VdbeResolveLabel(v, noRow);
    for (int i = 0; i < info.funcCount; i++) {
      AggInfoFunc* f = &info.funcs[i];
      if (f->func == nullptr) continue;
      ExprList* args = (f->expr->flags & EP_xIsSelect) ? nullptr : f->expr->x.list;
      tavrel3VdbeAddOp4(v, OP_AggFinal, f->reg, args != nullptr ? args->count : 0, 0,
                        reinterpret_cast<const char*>(f->func), P4_FUNCDEF);
    }
    tavrel3ExprIfFalse(parse, s->having, end, TAVREL_JUMPIFNULL);
    int first = tavrel3GetTempRange(parse, count > 0 ? count : 1);
    tavrel3ExprCodeExprList(parse, results, first, 1);
    if (parse->errorCount == 0) {
      disposeCounted(parse, dest, first, count, offsetReg, limitReg, skip, sorter);
    }
    tavrel3VdbeResolveLabel(v, end);
    // The tree's aggregate nodes point at info, which ends here; they are not coded again.
    for (int i = 0; i < info.funcCount; i++) info.funcs[i].expr->aggInfo = nullptr;
    tavrel3AggInfoClear(c, &info);
    return parse->errorCount > 0 ? 1 : 0;
  }
  int first = tavrel3GetTempRange(parse, count > 0 ? count : 1);
  tavrel3ExprCodeExprList(parse, results, first, 1);
  if (parse->errorCount == 0) {
    disposeCounted(parse, dest, first, count, offsetReg, limitReg, skip, sorter);
  }
  tavrel3VdbeResolveLabel(v, end);
  return parse->errorCount > 0 ? 1 : 0;
}

static int selectOneRow(Parse* parse, Select* s, SelectDest* dest) {
  return selectOneRowCounted(parse, s, dest, 0, 0, 0);
}

// ---- Compounds --------------------------------------------------------------------------
// A set operation collects rows in an ephemeral index whose key is the whole row, compared
// with the collations of the leftmost select's columns; the index also removes duplicates.

// Opens an index over rows of the compound whose leftmost member is leftmost; its cursor.
static int openRowIndex(Parse* parse, Select* leftmost) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  Connection* c = parse->db;
  ExprList* results = leftmost->results;
  int n = results != nullptr ? results->count : 0;
  int cursor = parse->cursorCount++;
  int bytes =
      static_cast<int>(sizeof(KeyInfo)) + (n > 1 ? n - 1 : 0) * static_cast<int>(sizeof(CollSeq*));
  auto* key = static_cast<KeyInfo*>(tavrel3DbMallocZero(c, bytes));
  if (key == nullptr) return cursor;
  key->db = c;
  key->enc = TAVREL_UTF8;
  key->nField = static_cast<std::uint16_t>(n);
  key->aSortOrder = nullptr;
  for (int i = 0; i < n; i++) key->aColl[i] = tavrel3ExprCollSeq(parse, results->items[i].expr);
  tavrel3VdbeAddOp4(v, OP_OpenEphemeral, cursor, n, 0, reinterpret_cast<const char*>(key),
                    P4_KEYINFO);
  tavrel3DbFree(c, key);  // the instruction keeps a copy
  return cursor;
}

// Emits a loop over every row of the index on cursor, its columns in registers
// [first, first + n); body(next) codes what each row does, next being where the loop goes on.
template <typename Body>
static void scanRows(Parse* parse, int cursor, int first, int n, Body body) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  int done = tavrel3VdbeMakeLabel(v);
  int next = tavrel3VdbeMakeLabel(v);
  tavrel3VdbeAddOp2(v, OP_Rewind, cursor, done);
  int top = tavrel3VdbeCurrentAddr(v);
  for (int i = 0; i < n; i++) tavrel3VdbeAddOp3(v, OP_Column, cursor, i, first + i);
  body(next);
  tavrel3VdbeResolveLabel(v, next);
  tavrel3VdbeAddOp2(v, OP_Next, cursor, top);
  tavrel3VdbeResolveLabel(v, done);
}

static int selectOneRow(Parse* parse, Select* s, SelectDest* dest);

// Adds (kind SRT_Union) or removes (SRT_Except) the rows of compound s to or from the index
// on cursor. Returns non-zero after an error.
static int compoundInto(Parse* parse, Select* s, int cursor, int kind, Select* leftmost) {
  if (parse->errorCount > 0) return 1;
  SelectDest dest;
  Select* prior = s->prior;
  if (prior == nullptr) {
    tavrel3SelectDestInit(&dest, kind, cursor);
    return selectOneRow(parse, s, &dest);
  }
  // s as a single select: its own row only.
  s->prior = nullptr;
  int rc = 0;
  int n = leftmost->results != nullptr ? leftmost->results->count : 0;
  if (s->op == TK_ALL || s->op == TK_UNION) {
    rc = compoundInto(parse, prior, cursor, kind, leftmost);
    if (rc == 0) rc = compoundInto(parse, s, cursor, kind, leftmost);
  } else if (s->op == TK_EXCEPT && kind == SRT_Union) {
    rc = compoundInto(parse, prior, cursor, SRT_Union, leftmost);
    if (rc == 0) rc = compoundInto(parse, s, cursor, SRT_Except, leftmost);
  } else {
    // EXCEPT whose rows are to be removed, or INTERSECT: the result goes through a table of
    // its own first.
    int left = openRowIndex(parse, leftmost);
    int right = openRowIndex(parse, leftmost);
    rc = compoundInto(parse, prior, left, SRT_Union, leftmost);
    if (rc == 0) rc = compoundInto(parse, s, right, SRT_Union, leftmost);
    if (rc == 0) {
      Vdbe* v = tavrel3CodegenVdbe(parse);
      int first = tavrel3GetTempRange(parse, n + 1);
      int record = first + n;
      scanRows(parse, left, first, n, [&](int next) {
        tavrel3VdbeAddOp3(v, OP_MakeRecord, first, n, record);
        // EXCEPT keeps the rows the right side lacks, INTERSECT those it has.
        tavrel3VdbeAddOp3(v, s->op == TK_EXCEPT ? OP_Found : OP_NotFound, right, next, record);
        SelectDest out;
        tavrel3SelectDestInit(&out, kind, cursor);
        disposeRow(parse, &out, first, n);
      });
    }
  }
  s->prior = prior;
  return rc;
}

// Delivers the rows of compound s to dest, counting them against the chain's OFFSET and LIMIT
// registers (0: none), or into sorter when given; end is where a reached LIMIT goes.
static int compoundOutput(Parse* parse, Select* s, SelectDest* dest, int offsetReg, int limitReg,
                          int end, Select* leftmost, const Sorter* sorter) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  Select* prior = s->prior;
  if (prior == nullptr || s->op == TK_ALL) {
    int rc = 0;
    if (prior != nullptr) {
      rc = compoundOutput(parse, prior, dest, offsetReg, limitReg, end, leftmost, sorter);
      s->prior = nullptr;
    }
    if (rc == 0) {
      int next = tavrel3VdbeMakeLabel(v);
      // A negative LIMIT never reaches zero: no limit.
      if (limitReg != 0) tavrel3VdbeAddOp2(v, OP_IfZero, limitReg, end);
      rc = selectOneRowCounted(parse, s, dest, offsetReg, limitReg, next, sorter);
      tavrel3VdbeResolveLabel(v, next);
    }
    s->prior = prior;
    return rc;
  }
  int n = leftmost->results != nullptr ? leftmost->results->count : 0;
  int cursor = openRowIndex(parse, leftmost);
  if (compoundInto(parse, s, cursor, SRT_Union, leftmost) != 0) return 1;
  int first = tavrel3GetTempRange(parse, n > 0 ? n : 1);
  scanRows(parse, cursor, first, n, [&](int next) {
    if (limitReg != 0) tavrel3VdbeAddOp2(v, OP_IfZero, limitReg, end);
    disposeCounted(parse, dest, first, n, offsetReg, limitReg, next, sorter);
  });
  return parse->errorCount > 0 ? 1 : 0;
}

// Opens the sorting index for orderBy over rows shaped like leftmost's; returns its cursor.
static int openSorter(Parse* parse, ExprList* orderBy, Select* leftmost) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  Connection* c = parse->db;
  ExprList* results = leftmost->results;
  int n = results != nullptr ? results->count : 0;
  int terms = orderBy->count;
  int fields = terms + 1 + n;
  int head = static_cast<int>(sizeof(KeyInfo)) + (fields - 1) * static_cast<int>(sizeof(CollSeq*));
  int cursor = parse->cursorCount++;
  auto* key = static_cast<KeyInfo*>(tavrel3DbMallocZero(c, head + fields));
  if (key == nullptr) return cursor;
  key->db = c;
  key->enc = TAVREL_UTF8;
  key->nField = static_cast<std::uint16_t>(fields);
  key->aSortOrder = reinterpret_cast<std::uint8_t*>(key) + head;
  for (int i = 0; i < terms; i++) {
    ExprListItem* term = &orderBy->items[i];
    int k = term->orderByColumn;
    CollSeq* coll = nullptr;
    if (term->expr != nullptr && (term->expr->flags & EP_ExpCollate)) {
      coll = term->expr->collation;
    } else if (k >= 1 && k <= n) {
      coll = tavrel3ExprCollSeq(parse, results->items[k - 1].expr);
    }
    key->aColl[i] = coll;
    key->aSortOrder[i] = term->sortOrder;
  }
  tavrel3VdbeAddOp4(v, OP_OpenEphemeral, cursor, fields, 0, reinterpret_cast<const char*>(key),
                    P4_KEYINFO);
  tavrel3DbFree(c, key);  // the instruction keeps a copy
  return cursor;
}

// Delivers the sorted rows to dest, counting them against OFFSET and LIMIT.
static void outputSorted(Parse* parse, const Sorter* sorter, SelectDest* dest, Select* leftmost,
                         int offsetReg, int limitReg, int end) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  int n = leftmost->results != nullptr ? leftmost->results->count : 0;
  int terms = sorter->orderBy->count;
  int first = tavrel3GetTempRange(parse, n > 0 ? n : 1);
  int done = tavrel3VdbeMakeLabel(v);
  int next = tavrel3VdbeMakeLabel(v);
  tavrel3VdbeAddOp2(v, OP_Sort, sorter->cursor, done);
  int top = tavrel3VdbeCurrentAddr(v);
  if (limitReg != 0) tavrel3VdbeAddOp2(v, OP_IfZero, limitReg, end);
  for (int j = 0; j < n; j++) {
    tavrel3VdbeAddOp3(v, OP_Column, sorter->cursor, terms + 1 + j, first + j);
  }
  disposeCounted(parse, dest, first, n, offsetReg, limitReg, next);
  tavrel3VdbeResolveLabel(v, next);
  tavrel3VdbeAddOp2(v, OP_Next, sorter->cursor, top);
  tavrel3VdbeResolveLabel(v, done);
}

// ---- Entry ------------------------------------------------------------------------------

int tavrel3Select(Parse* parse, Select* s, SelectDest* dest) {
  Connection* c = parse->db;
  if (s == nullptr || parseAllocFailed(c) || parse->errorCount > 0) return 1;
  if (tavrel3AuthCheck(parse, TAVREL_SELECT, nullptr, nullptr, nullptr) != TAVREL_OK) return 1;
  Vdbe* v = tavrel3CodegenVdbe(parse);
  if (v == nullptr) return 1;
  bool unordered = dest->kind <= SRT_Discard;
  ExprList* orderBy = s->orderBy;
  if (unordered) {
    // Order and duplicates do not matter to these destinations.
    s->orderBy = nullptr;
    s->flags &= static_cast<std::uint16_t>(~SF_Distinct);
  }
  tavrel3SelectPrep(parse, s, nullptr);
  s->orderBy = orderBy;
  if (parse->errorCount > 0 || parseAllocFailed(c)) return 1;

  int rc = 0;
  if (s->prior != nullptr) {
    int members = 0;
    for (Select* m = s; m != nullptr; m = m->prior) members++;
    int limit = parseLimit(c, TAVREL_LIMIT_COMPOUND_SELECT);
    // The members are walked through a fixed array of kMaxCompoundMembers entries (the hard
    // limit is 500), so a chain longer than that is refused even when the limit is off.
    if ((limit > 0 && members > limit) || members > kMaxCompoundMembers) {
      tavrel3ErrorMsg(parse, "too many terms in compound SELECT");
      return 1;
    }
    // Column counts must agree before anything runs.
    for (Select* m = s; m->prior != nullptr; m = m->prior) {
      int a = m->results != nullptr ? m->results->count : 0;
      int b = m->prior->results != nullptr ? m->prior->results->count : 0;
      if (a != b) {
        const char* op = m->op == TK_ALL      ? "UNION ALL"
                         : m->op == TK_UNION  ? "UNION"
                         : m->op == TK_EXCEPT ? "EXCEPT"
                                              : "INTERSECT";
        tavrel3ResolveError(parse,
                            "SELECTs to the left and right of %s do not have the same "
                            "number of result columns",
                            op);
        return 1;
      }
    }
    // The LIMIT and OFFSET written on the rightmost member count rows of the whole chain.
    Expr* limitExpr = s->limit;
    Expr* offsetExpr = s->offset;
    s->limit = s->offset = nullptr;
    int limitReg = 0;
    int offsetReg = 0;
    int end = tavrel3VdbeMakeLabel(v);
    if (limitExpr != nullptr) {
      limitReg = ++parse->registerCount;
      tavrel3ExprCode(parse, limitExpr, limitReg);
      tavrel3VdbeAddOp2(v, OP_MustBeInt, limitReg, 0);
      if (offsetExpr != nullptr) {
        offsetReg = ++parse->registerCount;
        tavrel3ExprCode(parse, offsetExpr, offsetReg);
        tavrel3VdbeAddOp2(v, OP_MustBeInt, offsetReg, 0);
      }
    }
    Select* leftmost = s;
    while (leftmost->prior != nullptr) leftmost = leftmost->prior;
    if (s->orderBy != nullptr && !unordered) {
      Sorter sorter;
      sorter.orderBy = s->orderBy;
      sorter.cursor = openSorter(parse, s->orderBy, leftmost);
      rc = compoundOutput(parse, s, dest, 0, 0, end, leftmost, &sorter);
      if (rc == 0) outputSorted(parse, &sorter, dest, leftmost, offsetReg, limitReg, end);
    } else {
      rc = compoundOutput(parse, s, dest, offsetReg, limitReg, end, leftmost, nullptr);
    }
    tavrel3VdbeResolveLabel(v, end);
    s->limit = limitExpr;
    s->offset = offsetExpr;
  } else {
    rc = selectOneRow(parse, s, dest);
  }
  if (rc == 0 && dest->kind == SRT_Output) {
    Select* leftmost = s;
    while (leftmost->prior != nullptr) leftmost = leftmost->prior;
    generateColumnNames(parse, leftmost);
  }
  return rc != 0 || parse->errorCount > 0 ? 1 : 0;
}
