// The SQL grammar. tools/lalr turns it into the parser tables at build time; the build fails on
// any conflict that the precedence list below does not resolve.
//
// Reduce actions build parse trees bottom-up. Each statement's code generation belongs to a
// later stage; until that stage exists its command rule leaves "<kind> is not available yet"
// in the Parse, after the whole statement has been parsed and its trees freed, so syntax errors
// and every message of the parser are already exact.
//
// Values: labels in parentheses name them in actions. A labelled right-hand value is the
// action's to keep or free; an unlabelled one that has a destructor is freed after the action.

%include {
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "codegen/dml.h"
#include "codegen/pragma.h"
#include "codegen/select.h"
#include "codegen/trigger.h"
#include "parse/parse.h"
#include "parse/parse_int.h"
#include "parse/schema.h"
#include "parse/tokenize.h"
#include "parse/transaction.h"
#include "vdbe/vdbe.h"
#include "vtab/vtab.h"

namespace {
struct LimitVal {
  Expr* limit;
  Expr* offset;
};
struct LikeOp {
  Token op;
  int negated;
};
struct TrigEvent {
  int op;
  IdList* columns;
};
struct RefArg {
  int value;
  int mask;
};
}  // namespace

// The statement kind `kind` parsed correctly but cannot be compiled yet.
static void notAvailable(Parse* parse, const char* kind) {
  if (parse->rc == TAVREL_OK && !parseAllocFailed(parse->db)) {
    tavrel3ErrorMsg(parse, "%s is not available yet", kind);
  }
}

static Token noToken() {
  Token t;
  t.text = nullptr;
  t.length = 0;
  t.owned = 0;
  return t;
}

// The span of e, or `fallback` when e was lost to an allocation failure.
static Token spanOr(const Expr* e, Token fallback) { return e != nullptr ? e->span : fallback; }

static void setSpan(Expr* e, const Token& first, const Token& last) {
  if (e != nullptr) tavrel3ExprSpan(e, &first, &last);
}

// Token from the start of `first` to the end of `last`.
static Token joinTokens(const Token& first, const Token& last) {
  Token t = first;
  if (first.text != nullptr && last.text != nullptr) {
    t.length = static_cast<unsigned>(last.text + last.length - first.text);
  }
  t.owned = 0;
  return t;
}

// The list/select slot of a new node; frees what it is given when the node is absent.
static void attachList(Parse* parse, Expr* e, ExprList* list) {
  if (e == nullptr) {
    tavrel3ExprListDelete(parse->db, list);
    return;
  }
  e->x.list = list;
  tavrel3ExprSetHeight(parse, e);
}
static void attachSelect(Parse* parse, Expr* e, Select* s) {
  if (e == nullptr) {
    tavrel3SelectDelete(parse->db, s);
    return;
  }
  e->x.select = s;
  e->flags |= EP_xIsSelect;
  tavrel3ExprSetHeight(parse, e);
}

static Expr* negateIf(Parse* parse, Expr* e, int negated) {
  return negated ? tavrel3PExpr(parse, TK_NOT, e, nullptr, nullptr) : e;
}

static void setLastSortOrder(ExprList* list, int order) {
  if (list != nullptr && list->count > 0) {
    list->items[list->count - 1].sortOrder = static_cast<std::uint8_t>(order);
  }
}
}

%token SEMI=1 EXPLAIN=2 QUERY=3 PLAN=4 BEGIN=5 TRANSACTION=6 DEFERRED=7 IMMEDIATE=8
       EXCLUSIVE=9 COMMIT=10 END=11 ROLLBACK=12 SAVEPOINT=13 RELEASE=14 TO=15 TABLE=16
       CREATE=17 IF=18 NOT=19 EXISTS=20 TEMP=21 LP=22 RP=23 AS=24 COMMA=25 ID=26 INDEXED=27
       ABORT=28 AFTER=29 ANALYZE=30 ASC=31 ATTACH=32 BEFORE=33 BY=34 CASCADE=35 CAST=36
       COLUMNKW=37 CONFLICT=38 DATABASE=39 DESC=40 DETACH=41 EACH=42 FAIL=43 FOR=44 IGNORE=45
       INITIALLY=46 INSTEAD=47 LIKE_KW=48 MATCH=49 KEY=50 OF=51 OFFSET=52 PRAGMA=53 RAISE=54
       REPLACE=55 RESTRICT=56 ROW=57 TRIGGER=58 VACUUM=59 VIEW=60 VIRTUAL=61 REINDEX=62
       RENAME=63 CTIME_KW=64 ANY=65 OR=66 AND=67 IS=68 BETWEEN=69 IN=70 ISNULL=71 NOTNULL=72
       NE=73 EQ=74 GT=75 LE=76 LT=77 GE=78 ESCAPE=79 BITAND=80 BITOR=81 LSHIFT=82 RSHIFT=83
       PLUS=84 MINUS=85 STAR=86 SLASH=87 REM=88 CONCAT=89 COLLATE=90 UMINUS=91 UPLUS=92
       BITNOT=93 STRING=94 JOIN_KW=95 CONSTRAINT=96 DEFAULT=97 NULL=98 PRIMARY=99 UNIQUE=100
       CHECK=101 REFERENCES=102 AUTOINCR=103 ON=104 DELETE=105 UPDATE=106 INSERT=107 SET=108
       DEFERRABLE=109 FOREIGN=110 DROP=111 UNION=112 ALL=113 EXCEPT=114 INTERSECT=115
       SELECT=116 DISTINCT=117 DOT=118 FROM=119 JOIN=120 USING=121 ORDER=122 GROUP=123
       HAVING=124 LIMIT=125 WHERE=126 INTO=127 VALUES=128 INTEGER=129 FLOAT=130 BLOB=131
       REGISTER=132 VARIABLE=133 CASE=134 WHEN=135 THEN=136 ELSE=137 INDEX=138 ALTER=139
       ADD=140 ILLEGAL=147.

// Module arguments take any token through the wildcard, but a parenthesis opened inside a
// parenthesised argument is not one: nesting stops at one level.
%wildcard ANY.
%wildcard_excludes LP.

%left OR.
%left AND.
%right NOT.
%left IS MATCH LIKE_KW BETWEEN IN ISNULL NOTNULL NE EQ.
%left GT LE LT GE.
%right ESCAPE.
%left BITAND BITOR LSHIFT RSHIFT.
%left PLUS MINUS.
%left STAR SLASH REM.
%left CONCAT.
%left COLLATE.
%right UMINUS UPLUS BITNOT.

%start input

%type select {Select*}
%destructor select {tavrel3SelectDelete(parse->db, $$);}
%type oneselect {Select*}
%destructor oneselect {tavrel3SelectDelete(parse->db, $$);}

%type expr {Expr*}
%destructor expr {tavrel3ExprDelete(parse->db, $$);}
%type term {Expr*}
%destructor term {tavrel3ExprDelete(parse->db, $$);}
%type where_opt {Expr*}
%destructor where_opt {tavrel3ExprDelete(parse->db, $$);}
%type having_opt {Expr*}
%destructor having_opt {tavrel3ExprDelete(parse->db, $$);}
%type on_opt {Expr*}
%destructor on_opt {tavrel3ExprDelete(parse->db, $$);}
%type sortitem {Expr*}
%destructor sortitem {tavrel3ExprDelete(parse->db, $$);}
%type when_clause {Expr*}
%destructor when_clause {tavrel3ExprDelete(parse->db, $$);}
%type key_opt {Expr*}
%destructor key_opt {tavrel3ExprDelete(parse->db, $$);}
%type escape {Expr*}
%destructor escape {tavrel3ExprDelete(parse->db, $$);}
%type case_else {Expr*}
%destructor case_else {tavrel3ExprDelete(parse->db, $$);}
%type case_operand {Expr*}
%destructor case_operand {tavrel3ExprDelete(parse->db, $$);}

%type exprlist {ExprList*}
%destructor exprlist {tavrel3ExprListDelete(parse->db, $$);}
%type nexprlist {ExprList*}
%destructor nexprlist {tavrel3ExprListDelete(parse->db, $$);}
%type selcollist {ExprList*}
%destructor selcollist {tavrel3ExprListDelete(parse->db, $$);}
%type sclp {ExprList*}
%destructor sclp {tavrel3ExprListDelete(parse->db, $$);}
%type orderby_opt {ExprList*}
%destructor orderby_opt {tavrel3ExprListDelete(parse->db, $$);}
%type sortlist {ExprList*}
%destructor sortlist {tavrel3ExprListDelete(parse->db, $$);}
%type groupby_opt {ExprList*}
%destructor groupby_opt {tavrel3ExprListDelete(parse->db, $$);}
%type setlist {ExprList*}
%destructor setlist {tavrel3ExprListDelete(parse->db, $$);}
%type itemlist {ExprList*}
%destructor itemlist {tavrel3ExprListDelete(parse->db, $$);}
%type idxlist {ExprList*}
%destructor idxlist {tavrel3ExprListDelete(parse->db, $$);}
%type idxlist_opt {ExprList*}
%destructor idxlist_opt {tavrel3ExprListDelete(parse->db, $$);}
%type case_exprlist {ExprList*}
%destructor case_exprlist {tavrel3ExprListDelete(parse->db, $$);}

%type from {SrcList*}
%destructor from {tavrel3SrcListDelete(parse->db, $$);}
%type seltablist {SrcList*}
%destructor seltablist {tavrel3SrcListDelete(parse->db, $$);}
%type stl_prefix {SrcList*}
%destructor stl_prefix {tavrel3SrcListDelete(parse->db, $$);}
%type fullname {SrcList*}
%destructor fullname {tavrel3SrcListDelete(parse->db, $$);}

%type inscollist {IdList*}
%destructor inscollist {tavrel3IdListDelete(parse->db, $$);}
%type inscollist_opt {IdList*}
%destructor inscollist_opt {tavrel3IdListDelete(parse->db, $$);}
%type using_opt {IdList*}
%destructor using_opt {tavrel3IdListDelete(parse->db, $$);}

%type limit_opt {LimitVal}
%destructor limit_opt {tavrel3ExprDelete(parse->db, $$.limit); tavrel3ExprDelete(parse->db, $$.offset);}
%type trigger_event {TrigEvent}
%type trigger_decl {Token}
%type trigger_cmd_list {TriggerStep*}
%destructor trigger_cmd_list {tavrel3DeleteTriggerStep(parse->db, $$);}
%type trigger_cmd {TriggerStep*}
%destructor trigger_cmd {tavrel3DeleteTriggerStep(parse->db, $$);}
%destructor trigger_event {tavrel3IdListDelete(parse->db, $$.columns);}
%type likeop {LikeOp}
%type refarg {RefArg}

%type explain {int}
%type transtype {int}
%type ifnotexists {int}
%type ifexists {int}
%type temp {int}
%type distinct {int}
%type multiselect_op {int}
%type joinop {int}
%type sortorder {int}
%type onconf {int}
%type orconf {int}
%type resolvetype {int}
%type raisetype {int}
%type insert_cmd {int}
%type refargs {int}
%type refact {int}
%type init_deferred_pred_opt {int}
%type defer_subclause {int}
%type defer_subclause_opt {int}
%type autoinc {int}
%type uniqueflag {int}
%type between_op {int}
%type in_op {int}
%type trigger_time {int}

%type nm {Token}
%type id {Token}
%type ids {Token}
%type dbnm {Token}
%type as {Token}
%type indexed_opt {Token}
%type typetoken {Token}
%type typename {Token}
%type collate {Token}
%type idxitem {Token}
%type column {Token}
%type columnid {Token}
%type conslist_opt {Token}
%type createkw {Token}
%type number {Token}
%type plus_num {Token}
%type minus_num {Token}

// ---- Statements ----

input ::= cmdlist.
cmdlist ::= cmdlist ecmd.
cmdlist ::= ecmd.
ecmd ::= SEMI.
ecmd ::= explain cmdx SEMI.
explain ::= . { tavrel3BeginParse(parse, 0); }
explain ::= EXPLAIN. { tavrel3BeginParse(parse, 1); }
explain ::= EXPLAIN QUERY PLAN. { tavrel3BeginParse(parse, 2); }
cmdx ::= cmd. { tavrel3FinishStatement(parse); }

// ---- Transactions and savepoints ----

cmd ::= BEGIN transtype(Y) trans_opt. { tavrel3BeginTransaction(parse, Y); }
trans_opt ::= .
trans_opt ::= TRANSACTION.
trans_opt ::= TRANSACTION nm.
transtype(A) ::= . { A = TK_DEFERRED; }
transtype(A) ::= DEFERRED. { A = TK_DEFERRED; }
transtype(A) ::= IMMEDIATE. { A = TK_IMMEDIATE; }
transtype(A) ::= EXCLUSIVE. { A = TK_EXCLUSIVE; }
cmd ::= COMMIT trans_opt. { tavrel3CommitTransaction(parse); }
cmd ::= END trans_opt. { tavrel3CommitTransaction(parse); }
cmd ::= ROLLBACK trans_opt. { tavrel3RollbackTransaction(parse); }
savepoint_opt ::= SAVEPOINT.
savepoint_opt ::= .
cmd ::= SAVEPOINT nm(X). { tavrel3Savepoint(parse, SAVEPOINT_BEGIN, &X); }
cmd ::= RELEASE savepoint_opt nm(X). { tavrel3Savepoint(parse, SAVEPOINT_RELEASE, &X); }
cmd ::= ROLLBACK trans_opt TO savepoint_opt nm(X). {
  tavrel3Savepoint(parse, SAVEPOINT_ROLLBACK, &X);
}

// ---- CREATE TABLE ----

cmd ::= create_table create_table_args.
create_table ::= createkw temp(T) TABLE ifnotexists(E) nm(Y) dbnm(Z). {
  tavrel3StartTable(parse, &Y, &Z, T, 0, 0, E);
}
// Schema objects outlive the compilation: from here on nothing may come from lookaside.
createkw(A) ::= CREATE(X). { parse->db->lookaside.enabled = 0; A = X; }
ifnotexists(A) ::= . { A = 0; }
ifnotexists(A) ::= IF NOT EXISTS. { A = 1; }
temp(A) ::= TEMP. { A = 1; }
temp(A) ::= . { A = 0; }
create_table_args ::= LP columnlist conslist_opt(X) RP(Y). { tavrel3EndTable(parse, &X, &Y, nullptr); }
create_table_args ::= AS select(S). {
  tavrel3EndTable(parse, nullptr, nullptr, S);
  tavrel3SelectDelete(parse->db, S);
}
columnlist ::= columnlist COMMA column.
columnlist ::= column.

// The token of a column definition runs from its name to the end of the last token read.
column(A) ::= columnid(X) type carglist. {
  A = X;
  A.length = static_cast<unsigned>(parse->lastToken.text + parse->lastToken.length - X.text);
}
columnid(A) ::= nm(X). { tavrel3AddColumn(parse, &X); A = X; }

id(A) ::= ID(X). { A = X; }
id(A) ::= INDEXED(X). { A = X; }
ids(A) ::= ID(X). { A = X; }
ids(A) ::= STRING(X). { A = X; }
nm(A) ::= id(X). { A = X; }
nm(A) ::= STRING(X). { A = X; }
nm(A) ::= JOIN_KW(X). { A = X; }

type ::= .
type ::= typetoken(X). { tavrel3AddColumnType(parse, &X); }
typetoken(A) ::= typename(X). { A = X; }
typetoken(A) ::= typename(X) LP signed RP(Y). { A = joinTokens(X, Y); }
typetoken(A) ::= typename(X) LP signed COMMA signed RP(Y). { A = joinTokens(X, Y); }
typename(A) ::= ids(X). { A = X; }
typename(A) ::= typename(X) ids(Y). { A = joinTokens(X, Y); }
signed ::= plus_num.
signed ::= minus_num.

carglist ::= carglist carg.
carglist ::= .
carg ::= CONSTRAINT nm ccons.
carg ::= ccons.
ccons ::= DEFAULT term(X). { tavrel3AddDefaultValue(parse, X); }
ccons ::= DEFAULT LP expr(X) RP. { tavrel3AddDefaultValue(parse, X); }
ccons ::= DEFAULT PLUS term(X). { tavrel3AddDefaultValue(parse, X); }
ccons ::= DEFAULT MINUS(M) term(X). {
  Token end = spanOr(X, M);
  Expr* e = tavrel3PExpr(parse, TK_UMINUS, X, nullptr, nullptr);
  setSpan(e, M, end);
  tavrel3AddDefaultValue(parse, e);
}
ccons ::= DEFAULT id(X). {
  Expr* e = tavrel3PExpr(parse, TK_STRING, nullptr, nullptr, &X);
  setSpan(e, X, X);
  tavrel3AddDefaultValue(parse, e);
}
ccons ::= NULL onconf.
ccons ::= NOT NULL onconf(R). { tavrel3AddNotNull(parse, R); }
ccons ::= PRIMARY KEY sortorder(Z) onconf(R) autoinc(I). {
  tavrel3AddPrimaryKey(parse, nullptr, R, I, Z);
}
ccons ::= UNIQUE onconf(R). {
  tavrel3CreateIndex(parse, nullptr, nullptr, nullptr, nullptr, R, nullptr, nullptr, 0, 0);
}
ccons ::= CHECK LP expr(X) RP. { tavrel3AddCheckConstraint(parse, X); }
ccons ::= REFERENCES nm(T) idxlist_opt(C) refargs(R). {
  tavrel3CreateForeignKey(parse, nullptr, &T, C, R);
}
ccons ::= defer_subclause(D). { tavrel3DeferForeignKey(parse, D); }
ccons ::= COLLATE nm(C). { tavrel3AddCollateType(parse, &C); }

autoinc(A) ::= . { A = 0; }
autoinc(A) ::= AUTOINCR. { A = 1; }

// Foreign-key actions: ON DELETE in bits 0-7, ON UPDATE in 8-15, ON INSERT in 16-23; each
// starts as RESTRICT and each clause replaces its byte.
refargs(A) ::= . { A = 6 * 0x010101; }
refargs(A) ::= refargs(X) refarg(Y). { A = (X & ~Y.mask) | Y.value; }
refarg(A) ::= MATCH nm. { A.value = 0; A.mask = 0; }
refarg(A) ::= ON DELETE refact(X). { A.value = X; A.mask = 0xff; }
refarg(A) ::= ON UPDATE refact(X). { A.value = X << 8; A.mask = 0xff00; }
refarg(A) ::= ON INSERT refact(X). { A.value = X << 16; A.mask = 0xff0000; }
refact(A) ::= SET NULL. { A = 7; }
refact(A) ::= SET DEFAULT. { A = 8; }
refact(A) ::= CASCADE. { A = 9; }
refact(A) ::= RESTRICT. { A = 6; }
defer_subclause(A) ::= NOT DEFERRABLE init_deferred_pred_opt. { A = 0; }
defer_subclause(A) ::= DEFERRABLE init_deferred_pred_opt(X). { A = X; }
init_deferred_pred_opt(A) ::= . { A = 0; }
init_deferred_pred_opt(A) ::= INITIALLY DEFERRED. { A = 1; }
init_deferred_pred_opt(A) ::= INITIALLY IMMEDIATE. { A = 0; }

conslist_opt(A) ::= . { A = noToken(); }
conslist_opt(A) ::= COMMA(X) conslist. { A = X; }
conslist ::= conslist COMMA tcons.
conslist ::= conslist tcons.
conslist ::= tcons.
tcons ::= CONSTRAINT nm.
tcons ::= PRIMARY KEY LP idxlist(X) autoinc(I) RP onconf(R). {
  tavrel3AddPrimaryKey(parse, X, R, I, 0);
}
tcons ::= UNIQUE LP idxlist(X) RP onconf(R). {
  tavrel3CreateIndex(parse, nullptr, nullptr, nullptr, X, R, nullptr, nullptr, 0, 0);
}
tcons ::= CHECK LP expr(E) RP onconf. { tavrel3AddCheckConstraint(parse, E); }
tcons ::= FOREIGN KEY LP idxlist(FA) RP REFERENCES nm(T) idxlist_opt(TA) refargs(R)
          defer_subclause_opt(D). {
  tavrel3CreateForeignKey(parse, FA, &T, TA, R);
  tavrel3DeferForeignKey(parse, D);
}
defer_subclause_opt(A) ::= . { A = 0; }
defer_subclause_opt(A) ::= defer_subclause(X). { A = X; }

// Conflict-resolution codes: 99 when not given.
onconf(A) ::= . { A = 99; }
onconf(A) ::= ON CONFLICT resolvetype(X). { A = X; }
orconf(A) ::= . { A = 99; }
orconf(A) ::= OR resolvetype(X). { A = X; }
resolvetype(A) ::= raisetype(X). { A = X; }
resolvetype(A) ::= IGNORE. { A = 4; }
resolvetype(A) ::= REPLACE. { A = 5; }
raisetype(A) ::= ROLLBACK. { A = 1; }
raisetype(A) ::= ABORT. { A = 2; }
raisetype(A) ::= FAIL. { A = 3; }

// ---- DROP TABLE, CREATE VIEW, DROP VIEW ----

cmd ::= DROP TABLE ifexists(E) fullname(X). { tavrel3DropTable(parse, X, 0, E); }
ifexists(A) ::= IF EXISTS. { A = 1; }
ifexists(A) ::= . { A = 0; }

cmd ::= createkw(X) temp(T) VIEW ifnotexists(E) nm(Y) dbnm(Z) AS select(S). {
  tavrel3CreateView(parse, &X, &Y, &Z, S, T, E);
}
cmd ::= DROP VIEW ifexists(E) fullname(X). { tavrel3DropTable(parse, X, 1, E); }

// ---- SELECT ----

cmd ::= select(X). {
  if (parse->retainSelect) {
    tavrel3SelectDelete(parse->db, parse->retainedSelect);
    parse->retainedSelect = X;
    notAvailable(parse, "SELECT");
  } else {
    SelectDest dest;
    tavrel3SelectDestInit(&dest, SRT_Output, 0);
    tavrel3Select(parse, X, &dest);
    tavrel3SelectDelete(parse->db, X);
  }
}

select(A) ::= oneselect(X). { A = X; }
select(A) ::= select(X) multiselect_op(Y) oneselect(Z). {
  if (Z != nullptr) {
    Z->op = static_cast<std::uint8_t>(Y);
    Z->prior = X;
  } else {
    tavrel3SelectDelete(parse->db, X);
  }
  A = Z;
}
multiselect_op(A) ::= UNION. { A = TK_UNION; }
multiselect_op(A) ::= UNION ALL. { A = TK_ALL; }
multiselect_op(A) ::= EXCEPT. { A = TK_EXCEPT; }
multiselect_op(A) ::= INTERSECT. { A = TK_INTERSECT; }

oneselect(A) ::= SELECT distinct(D) selcollist(W) from(X) where_opt(Y) groupby_opt(P)
                 having_opt(Q) orderby_opt(Z) limit_opt(L). {
  A = tavrel3SelectNew(parse, W, X, Y, P, Q, Z, D, L.limit, L.offset);
}

distinct(A) ::= DISTINCT. { A = 1; }
distinct(A) ::= ALL. { A = 0; }
distinct(A) ::= . { A = 0; }

sclp(A) ::= selcollist(X) COMMA. { A = X; }
sclp(A) ::= . { A = nullptr; }
selcollist(A) ::= sclp(P) expr(X) as(Y). {
  A = tavrel3ExprListAppend(parse, P, X, Y.length > 0 ? &Y : nullptr);
}
selcollist(A) ::= sclp(P) STAR. {
  Expr* all = tavrel3Expr(parse->db, TK_ALL, nullptr, nullptr, nullptr);
  A = tavrel3ExprListAppend(parse, P, all, nullptr);
}
selcollist(A) ::= sclp(P) nm(X) DOT STAR(Y). {
  Expr* right = tavrel3PExpr(parse, TK_ALL, nullptr, nullptr, &Y);
  Expr* left = tavrel3PExpr(parse, TK_ID, nullptr, nullptr, &X);
  Expr* dot = tavrel3PExpr(parse, TK_DOT, left, right, nullptr);
  A = tavrel3ExprListAppend(parse, P, dot, nullptr);
}

as(X) ::= AS nm(Y). { X = Y; }
as(X) ::= ids(Y). { X = Y; }
as(X) ::= . { X = noToken(); }

// Without FROM a select has an empty FROM list.
from(A) ::= . {
  A = static_cast<SrcList*>(tavrel3DbMallocZero(parse->db, static_cast<int>(sizeof(SrcList))));
}
from(A) ::= FROM seltablist(X). {
  A = X;
  tavrel3SrcListShiftJoinType(A);
}

// Each join type is first stored on the item to the left of its operator; the FROM rule
// shifts them one item to the right.
stl_prefix(A) ::= seltablist(X) joinop(Y). {
  A = X;
  if (A != nullptr && A->count > 0) A->items[A->count - 1].joinType = static_cast<std::uint8_t>(Y);
}
stl_prefix(A) ::= . { A = nullptr; }
seltablist(A) ::= stl_prefix(X) nm(Y) dbnm(D) as(Z) indexed_opt(I) on_opt(N) using_opt(U). {
  A = tavrel3SrcListAppendFromTerm(parse, X, &Y, &D, &Z, nullptr, N, U);
  tavrel3SrcListIndexedBy(parse, A, &I);
}
seltablist(A) ::= stl_prefix(X) LP select(S) RP as(Z) on_opt(N) using_opt(U). {
  A = tavrel3SrcListAppendFromTerm(parse, X, nullptr, nullptr, &Z, S, N, U);
}
// A parenthesised join that is the first item, without alias, ON or USING, is spliced in;
// any other becomes the sub-query SELECT * FROM (join).
seltablist(A) ::= stl_prefix(X) LP seltablist(F) RP as(Z) on_opt(N) using_opt(U). {
  if (X == nullptr && Z.length == 0 && N == nullptr && U == nullptr) {
    A = F;
  } else {
    tavrel3SrcListShiftJoinType(F);
    Select* sub = tavrel3SelectNew(parse, nullptr, F, nullptr, nullptr, nullptr, nullptr, 0,
                                   nullptr, nullptr);
    A = tavrel3SrcListAppendFromTerm(parse, X, nullptr, nullptr, &Z, sub, N, U);
  }
}

dbnm(A) ::= . { A = noToken(); }
dbnm(A) ::= DOT nm(X). { A = X; }

fullname(A) ::= nm(X) dbnm(Y). { A = tavrel3SrcListAppend(parse->db, nullptr, &X, &Y); }

joinop(X) ::= COMMA. { X = JT_INNER; }
joinop(X) ::= JOIN. { X = JT_INNER; }
joinop(X) ::= JOIN_KW(A) JOIN. { X = tavrel3JoinType(parse, &A, nullptr, nullptr); }
joinop(X) ::= JOIN_KW(A) nm(B) JOIN. { X = tavrel3JoinType(parse, &A, &B, nullptr); }
joinop(X) ::= JOIN_KW(A) nm(B) nm(C) JOIN. { X = tavrel3JoinType(parse, &A, &B, &C); }

on_opt(N) ::= ON expr(E). { N = E; }
on_opt(N) ::= . { N = nullptr; }

// INDEXED BY name, or NOT INDEXED (a null text of length 1), or neither.
indexed_opt(A) ::= . { A = noToken(); }
indexed_opt(A) ::= INDEXED BY nm(X). { A = X; }
indexed_opt(A) ::= NOT INDEXED. { A = noToken(); A.length = 1; }

using_opt(U) ::= USING LP inscollist(L) RP. { U = L; }
using_opt(U) ::= . { U = nullptr; }

orderby_opt(A) ::= . { A = nullptr; }
orderby_opt(A) ::= ORDER BY sortlist(X). { A = X; }
sortlist(A) ::= sortlist(X) COMMA sortitem(Y) sortorder(Z). {
  A = tavrel3ExprListAppend(parse, X, Y, nullptr);
  setLastSortOrder(A, Z);
}
sortlist(A) ::= sortitem(Y) sortorder(Z). {
  A = tavrel3ExprListAppend(parse, nullptr, Y, nullptr);
  setLastSortOrder(A, Z);
}
sortitem(A) ::= expr(X). { A = X; }
sortorder(A) ::= ASC. { A = 0; }
sortorder(A) ::= DESC. { A = 1; }
sortorder(A) ::= . { A = 0; }

groupby_opt(A) ::= . { A = nullptr; }
groupby_opt(A) ::= GROUP BY nexprlist(X). { A = X; }
having_opt(A) ::= . { A = nullptr; }
having_opt(A) ::= HAVING expr(X). { A = X; }

// LIMIT a OFFSET b: limit a, offset b. LIMIT a, b: offset a, limit b.
limit_opt(A) ::= . { A.limit = nullptr; A.offset = nullptr; }
limit_opt(A) ::= LIMIT expr(X). { A.limit = X; A.offset = nullptr; }
limit_opt(A) ::= LIMIT expr(X) OFFSET expr(Y). { A.limit = X; A.offset = Y; }
limit_opt(A) ::= LIMIT expr(X) COMMA expr(Y). { A.offset = X; A.limit = Y; }

// ---- DELETE, UPDATE, INSERT ----

cmd ::= DELETE FROM fullname(X) indexed_opt(I) where_opt(W). {
  tavrel3SrcListIndexedBy(parse, X, &I);
  tavrel3DeleteFrom(parse, X, W);
}
where_opt(A) ::= . { A = nullptr; }
where_opt(A) ::= WHERE expr(X). { A = X; }

cmd ::= UPDATE orconf(R) fullname(X) indexed_opt(I) SET setlist(Y) where_opt(W). {
  tavrel3SrcListIndexedBy(parse, X, &I);
  tavrel3ExprListCheckLength(parse, Y, "set list");
  tavrel3Update(parse, X, Y, W, R);
}
setlist(A) ::= setlist(Z) COMMA nm(X) EQ expr(Y). { A = tavrel3ExprListAppend(parse, Z, Y, &X); }
setlist(A) ::= nm(X) EQ expr(Y). { A = tavrel3ExprListAppend(parse, nullptr, Y, &X); }

cmd ::= insert_cmd(R) INTO fullname(X) inscollist_opt(F) VALUES LP itemlist(Y) RP. {
  tavrel3Insert(parse, X, Y, nullptr, F, R);
}
cmd ::= insert_cmd(R) INTO fullname(X) inscollist_opt(F) select(S). {
  tavrel3Insert(parse, X, nullptr, S, F, R);
}
cmd ::= insert_cmd(R) INTO fullname(X) inscollist_opt(F) DEFAULT VALUES. {
  tavrel3Insert(parse, X, nullptr, nullptr, F, R);
}
insert_cmd(A) ::= INSERT orconf(R). { A = R; }
insert_cmd(A) ::= REPLACE. { A = 5; }

itemlist(A) ::= itemlist(X) COMMA expr(Y). { A = tavrel3ExprListAppend(parse, X, Y, nullptr); }
itemlist(A) ::= expr(Y). { A = tavrel3ExprListAppend(parse, nullptr, Y, nullptr); }

inscollist_opt(A) ::= . { A = nullptr; }
inscollist_opt(A) ::= LP inscollist(X) RP. { A = X; }
inscollist(A) ::= inscollist(X) COMMA nm(Y). { A = tavrel3IdListAppend(parse->db, X, &Y); }
inscollist(A) ::= nm(Y). { A = tavrel3IdListAppend(parse->db, nullptr, &Y); }

// ---- Expressions ----

expr(A) ::= term(X). { A = X; }
expr(A) ::= LP(B) expr(X) RP(E). { A = X; setSpan(A, B, E); }
term(A) ::= NULL(X). { A = tavrel3PExpr(parse, TK_NULL, nullptr, nullptr, &X); }
expr(A) ::= id(X). { A = tavrel3PExpr(parse, TK_ID, nullptr, nullptr, &X); }
expr(A) ::= JOIN_KW(X). { A = tavrel3PExpr(parse, TK_ID, nullptr, nullptr, &X); }
expr(A) ::= nm(X) DOT nm(Y). {
  Expr* left = tavrel3PExpr(parse, TK_ID, nullptr, nullptr, &X);
  Expr* right = tavrel3PExpr(parse, TK_ID, nullptr, nullptr, &Y);
  A = tavrel3PExpr(parse, TK_DOT, left, right, nullptr);
}
expr(A) ::= nm(X) DOT nm(Y) DOT nm(Z). {
  Expr* database = tavrel3PExpr(parse, TK_ID, nullptr, nullptr, &X);
  Expr* table = tavrel3PExpr(parse, TK_ID, nullptr, nullptr, &Y);
  Expr* column = tavrel3PExpr(parse, TK_ID, nullptr, nullptr, &Z);
  Expr* inner = tavrel3PExpr(parse, TK_DOT, table, column, nullptr);
  A = tavrel3PExpr(parse, TK_DOT, database, inner, nullptr);
}
term(A) ::= INTEGER(X). { A = tavrel3PExpr(parse, TK_INTEGER, nullptr, nullptr, &X); }
term(A) ::= FLOAT(X). { A = tavrel3PExpr(parse, TK_FLOAT, nullptr, nullptr, &X); }
term(A) ::= BLOB(X). { A = tavrel3PExpr(parse, TK_BLOB, nullptr, nullptr, &X); }
term(A) ::= STRING(X). { A = tavrel3PExpr(parse, TK_STRING, nullptr, nullptr, &X); }
// Register references exist only in SQL the engine generates for itself.
expr(A) ::= REGISTER(X). {
  if (parse->nested) {
    A = tavrel3PExpr(parse, TK_REGISTER, nullptr, nullptr, &X);
    if (A != nullptr) A->table = std::atoi(reinterpret_cast<const char*>(X.text) + 1);
  } else {
    tavrel3ErrorMsg(parse, "near \"%T\": syntax error", &X);
    A = tavrel3PExpr(parse, TK_NULL, nullptr, nullptr, nullptr);
  }
}
expr(A) ::= VARIABLE(X). {
  A = tavrel3PExpr(parse, TK_VARIABLE, nullptr, nullptr, &X);
  tavrel3ExprAssignVarNumber(parse, A);
  setSpan(A, X, X);
}
expr(A) ::= expr(E) COLLATE nm(C). { A = tavrel3ExprSetColl(parse, E, &C); }
expr(A) ::= CAST(X) LP expr(E) AS typetoken(T) RP(Y). {
  A = tavrel3PExpr(parse, TK_CAST, E, nullptr, &T);
  setSpan(A, X, Y);
}
expr(A) ::= ID(X) LP distinct(D) nexprlist(Y) RP(E). {
  if (Y != nullptr && Y->count > parseLimit(parse->db, TAVREL_LIMIT_FUNCTION_ARG)) {
    tavrel3ErrorMsg(parse, "too many arguments on function %T", &X);
  }
  A = tavrel3ExprFunction(parse, Y, &X);
  setSpan(A, X, E);
  if (D != 0 && A != nullptr) A->flags |= EP_Distinct;
}
expr(A) ::= ID(X) LP RP(E). {
  A = tavrel3ExprFunction(parse, nullptr, &X);
  setSpan(A, X, E);
}
expr(A) ::= ID(X) LP STAR RP(E). {
  A = tavrel3ExprFunction(parse, nullptr, &X);
  setSpan(A, X, E);
}
// The current-time keywords are constant functions.
term(A) ::= CTIME_KW(X). {
  A = tavrel3ExprFunction(parse, nullptr, &X);
  if (A != nullptr) {
    A->op = TK_CONST_FUNC;
    A->span = X;
  }
}

expr(A) ::= expr(X) AND expr(Y). { A = tavrel3PExpr(parse, TK_AND, X, Y, nullptr); }
expr(A) ::= expr(X) OR expr(Y). { A = tavrel3PExpr(parse, TK_OR, X, Y, nullptr); }
expr(A) ::= expr(X) LT expr(Y). { A = tavrel3PExpr(parse, TK_LT, X, Y, nullptr); }
expr(A) ::= expr(X) GT expr(Y). { A = tavrel3PExpr(parse, TK_GT, X, Y, nullptr); }
expr(A) ::= expr(X) GE expr(Y). { A = tavrel3PExpr(parse, TK_GE, X, Y, nullptr); }
expr(A) ::= expr(X) LE expr(Y). { A = tavrel3PExpr(parse, TK_LE, X, Y, nullptr); }
expr(A) ::= expr(X) EQ expr(Y). { A = tavrel3PExpr(parse, TK_EQ, X, Y, nullptr); }
expr(A) ::= expr(X) NE expr(Y). { A = tavrel3PExpr(parse, TK_NE, X, Y, nullptr); }
expr(A) ::= expr(X) BITAND expr(Y). { A = tavrel3PExpr(parse, TK_BITAND, X, Y, nullptr); }
expr(A) ::= expr(X) BITOR expr(Y). { A = tavrel3PExpr(parse, TK_BITOR, X, Y, nullptr); }
expr(A) ::= expr(X) LSHIFT expr(Y). { A = tavrel3PExpr(parse, TK_LSHIFT, X, Y, nullptr); }
expr(A) ::= expr(X) RSHIFT expr(Y). { A = tavrel3PExpr(parse, TK_RSHIFT, X, Y, nullptr); }
expr(A) ::= expr(X) PLUS expr(Y). { A = tavrel3PExpr(parse, TK_PLUS, X, Y, nullptr); }
expr(A) ::= expr(X) MINUS expr(Y). { A = tavrel3PExpr(parse, TK_MINUS, X, Y, nullptr); }
expr(A) ::= expr(X) STAR expr(Y). { A = tavrel3PExpr(parse, TK_STAR, X, Y, nullptr); }
expr(A) ::= expr(X) SLASH expr(Y). { A = tavrel3PExpr(parse, TK_SLASH, X, Y, nullptr); }
expr(A) ::= expr(X) REM expr(Y). { A = tavrel3PExpr(parse, TK_REM, X, Y, nullptr); }
expr(A) ::= expr(X) CONCAT expr(Y). { A = tavrel3PExpr(parse, TK_CONCAT, X, Y, nullptr); }

likeop(A) ::= LIKE_KW(X). { A.op = X; A.negated = 0; }
likeop(A) ::= NOT LIKE_KW(X). { A.op = X; A.negated = 1; }
likeop(A) ::= MATCH(X). { A.op = X; A.negated = 0; }
likeop(A) ::= NOT MATCH(X). { A.op = X; A.negated = 1; }
escape(X) ::= ESCAPE expr(A). [ESCAPE] { X = A; }
escape(X) ::= . [ESCAPE] { X = nullptr; }
// x LIKE y is the function like(y, x), named by the keyword's own text.
expr(A) ::= expr(X) likeop(OP) expr(Y) escape(E). [LIKE_KW] {
  Token first = spanOr(X, OP.op);
  Token last = spanOr(Y, OP.op);
  ExprList* args = tavrel3ExprListAppend(parse, nullptr, Y, nullptr);
  args = tavrel3ExprListAppend(parse, args, X, nullptr);
  if (E != nullptr) args = tavrel3ExprListAppend(parse, args, E, nullptr);
  Expr* call = tavrel3ExprFunction(parse, args, &OP.op);
  if (call != nullptr) call->flags |= EP_InfixFunc;
  A = negateIf(parse, call, OP.negated);
  setSpan(A, first, last);
}

expr(A) ::= expr(X) ISNULL(E). {
  Token first = spanOr(X, E);
  A = tavrel3PExpr(parse, TK_ISNULL, X, nullptr, nullptr);
  setSpan(A, first, E);
}
expr(A) ::= expr(X) NOTNULL(E). {
  Token first = spanOr(X, E);
  A = tavrel3PExpr(parse, TK_NOTNULL, X, nullptr, nullptr);
  setSpan(A, first, E);
}
expr(A) ::= expr(X) IS NULL(E). {
  Token first = spanOr(X, E);
  A = tavrel3PExpr(parse, TK_ISNULL, X, nullptr, nullptr);
  setSpan(A, first, E);
}
expr(A) ::= expr(X) NOT NULL(E). [NOTNULL] {
  Token first = spanOr(X, E);
  A = tavrel3PExpr(parse, TK_NOTNULL, X, nullptr, nullptr);
  setSpan(A, first, E);
}
expr(A) ::= expr(X) IS NOT NULL(E). {
  Token first = spanOr(X, E);
  A = tavrel3PExpr(parse, TK_NOTNULL, X, nullptr, nullptr);
  setSpan(A, first, E);
}
expr(A) ::= NOT(B) expr(X). {
  Token last = spanOr(X, B);
  A = tavrel3PExpr(parse, TK_NOT, X, nullptr, nullptr);
  setSpan(A, B, last);
}
expr(A) ::= BITNOT(B) expr(X). {
  Token last = spanOr(X, B);
  A = tavrel3PExpr(parse, TK_BITNOT, X, nullptr, nullptr);
  setSpan(A, B, last);
}
expr(A) ::= MINUS(B) expr(X). [UMINUS] {
  Token last = spanOr(X, B);
  A = tavrel3PExpr(parse, TK_UMINUS, X, nullptr, nullptr);
  setSpan(A, B, last);
}
expr(A) ::= PLUS(B) expr(X). [UPLUS] {
  Token last = spanOr(X, B);
  A = tavrel3PExpr(parse, TK_UPLUS, X, nullptr, nullptr);
  setSpan(A, B, last);
}

between_op(A) ::= BETWEEN. { A = 0; }
between_op(A) ::= NOT BETWEEN. { A = 1; }
expr(A) ::= expr(W) between_op(N) expr(X) AND expr(Y). [BETWEEN] {
  Token first = spanOr(W, noToken());
  Token last = spanOr(Y, noToken());
  ExprList* bounds = tavrel3ExprListAppend(parse, nullptr, X, nullptr);
  bounds = tavrel3ExprListAppend(parse, bounds, Y, nullptr);
  Expr* e = tavrel3PExpr(parse, TK_BETWEEN, W, nullptr, nullptr);
  attachList(parse, e, bounds);
  A = negateIf(parse, e, N);
  if (first.text != nullptr && last.text != nullptr) setSpan(A, first, last);
}

in_op(A) ::= IN. { A = 0; }
in_op(A) ::= NOT IN. { A = 1; }
expr(A) ::= expr(X) in_op(N) LP exprlist(Y) RP(E). [IN] {
  Token first = spanOr(X, E);
  Expr* e = tavrel3PExpr(parse, TK_IN, X, nullptr, nullptr);
  attachList(parse, e, Y);
  A = negateIf(parse, e, N);
  setSpan(A, first, E);
}
expr(A) ::= LP(B) select(X) RP(E). {
  A = tavrel3PExpr(parse, TK_SELECT, nullptr, nullptr, nullptr);
  attachSelect(parse, A, X);
  setSpan(A, B, E);
}
expr(A) ::= expr(X) in_op(N) LP select(Y) RP(E). [IN] {
  Token first = spanOr(X, E);
  Expr* e = tavrel3PExpr(parse, TK_IN, X, nullptr, nullptr);
  attachSelect(parse, e, Y);
  A = negateIf(parse, e, N);
  setSpan(A, first, E);
}
// x IN table: a select of every column of that table.
expr(A) ::= expr(X) in_op(N) nm(Y) dbnm(Z). [IN] {
  Token last = Z.text != nullptr ? Z : Y;
  Token first = spanOr(X, Y);
  SrcList* from = tavrel3SrcListAppend(parse->db, nullptr, &Y, &Z);
  Expr* e = tavrel3PExpr(parse, TK_IN, X, nullptr, nullptr);
  attachSelect(parse, e, tavrel3SelectNew(parse, nullptr, from, nullptr, nullptr, nullptr,
                                           nullptr, 0, nullptr, nullptr));
  A = negateIf(parse, e, N);
  setSpan(A, first, last);
}
expr(A) ::= EXISTS(B) LP select(Y) RP(E). {
  A = tavrel3PExpr(parse, TK_EXISTS, nullptr, nullptr, nullptr);
  attachSelect(parse, A, Y);
  setSpan(A, B, E);
}

// CASE: left = base expression, list = alternating WHEN and THEN, right = ELSE.
expr(A) ::= CASE(C) case_operand(X) case_exprlist(Y) case_else(Z) END(E). {
  A = tavrel3PExpr(parse, TK_CASE, X, Z, nullptr);
  attachList(parse, A, Y);
  setSpan(A, C, E);
}
case_exprlist(A) ::= case_exprlist(X) WHEN expr(Y) THEN expr(Z). {
  A = tavrel3ExprListAppend(parse, X, Y, nullptr);
  A = tavrel3ExprListAppend(parse, A, Z, nullptr);
}
case_exprlist(A) ::= WHEN expr(Y) THEN expr(Z). {
  A = tavrel3ExprListAppend(parse, nullptr, Y, nullptr);
  A = tavrel3ExprListAppend(parse, A, Z, nullptr);
}
case_else(A) ::= ELSE expr(X). { A = X; }
case_else(A) ::= . { A = nullptr; }
case_operand(A) ::= expr(X). { A = X; }
case_operand(A) ::= . { A = nullptr; }

exprlist(A) ::= nexprlist(X). { A = X; }
exprlist(A) ::= . { A = nullptr; }
nexprlist(A) ::= nexprlist(X) COMMA expr(Y). { A = tavrel3ExprListAppend(parse, X, Y, nullptr); }
nexprlist(A) ::= expr(Y). { A = tavrel3ExprListAppend(parse, nullptr, Y, nullptr); }

// RAISE: the conflict code sits in the affinity byte.
expr(A) ::= RAISE(X) LP IGNORE RP(Y). {
  A = tavrel3PExpr(parse, TK_RAISE, nullptr, nullptr, nullptr);
  if (A != nullptr) A->affinity = 4;
  setSpan(A, X, Y);
}
expr(A) ::= RAISE(X) LP raisetype(T) COMMA nm(Z) RP(Y). {
  A = tavrel3PExpr(parse, TK_RAISE, nullptr, nullptr, &Z);
  if (A != nullptr) A->affinity = static_cast<char>(T);
  setSpan(A, X, Y);
}

// ---- CREATE INDEX, DROP INDEX ----

cmd ::= createkw(S) uniqueflag(U) INDEX ifnotexists(NE) nm(X) dbnm(D) ON nm(Y) LP idxlist(Z)
        RP(E). {
  SrcList* table = tavrel3SrcListAppend(parse->db, nullptr, &Y, nullptr);
  if (table == nullptr) {
    tavrel3ExprListDelete(parse->db, Z);
  } else {
    tavrel3CreateIndex(parse, &X, &D, table, Z, U, &S, &E, 0, NE);
  }
}
uniqueflag(A) ::= UNIQUE. { A = 2; }
uniqueflag(A) ::= . { A = 0; }

// An index column with a collation is a column node carrying it; otherwise the item has
// no expression. The item's name is the column name.
idxlist_opt(A) ::= . { A = nullptr; }
idxlist_opt(A) ::= LP idxlist(X) RP. { A = X; }
idxlist(A) ::= idxlist(X) COMMA idxitem(Y) collate(C) sortorder(Z). {
  Expr* e = nullptr;
  if (C.length > 0) {
    e = tavrel3Expr(parse->db, TK_COLUMN, nullptr, nullptr, nullptr);
    e = tavrel3ExprSetColl(parse, e, &C);
  }
  A = tavrel3ExprListAppend(parse, X, e, &Y);
  tavrel3ExprListCheckLength(parse, A, "index");
  setLastSortOrder(A, Z);
}
idxlist(A) ::= idxitem(Y) collate(C) sortorder(Z). {
  Expr* e = nullptr;
  if (C.length > 0) {
    e = tavrel3Expr(parse->db, TK_COLUMN, nullptr, nullptr, nullptr);
    e = tavrel3ExprSetColl(parse, e, &C);
  }
  A = tavrel3ExprListAppend(parse, nullptr, e, &Y);
  tavrel3ExprListCheckLength(parse, A, "index");
  setLastSortOrder(A, Z);
}
idxitem(A) ::= nm(X). { A = X; }
collate(C) ::= . { C = noToken(); }
collate(C) ::= COLLATE nm(X). { C = X; }

cmd ::= DROP INDEX ifexists(E) fullname(X). { tavrel3DropIndex(parse, X, E); }

// ---- VACUUM, PRAGMA ----

cmd ::= VACUUM. { tavrel3Vacuum(parse); }
cmd ::= VACUUM nm. { tavrel3Vacuum(parse); }

cmd ::= PRAGMA nm(X) dbnm(Z). { tavrel3Pragma(parse, &X, &Z, nullptr, 0); }
cmd ::= PRAGMA nm(X) dbnm(Z) EQ nmnum(Y). { tavrel3Pragma(parse, &X, &Z, &Y, 0); }
cmd ::= PRAGMA nm(X) dbnm(Z) LP nmnum(Y) RP. { tavrel3Pragma(parse, &X, &Z, &Y, 0); }
cmd ::= PRAGMA nm(X) dbnm(Z) EQ minus_num(Y). { tavrel3Pragma(parse, &X, &Z, &Y, 1); }
%type nmnum {Token}
nmnum(A) ::= plus_num(X). { A = X; }
nmnum(A) ::= nm(X). { A = X; }
nmnum(A) ::= ON(X). { A = X; }
nmnum(A) ::= DELETE(X). { A = X; }
plus_num(A) ::= plus_opt number(X). { A = X; }
minus_num(A) ::= MINUS number(X). { A = X; }
number(A) ::= INTEGER(X). { A = X; }
number(A) ::= FLOAT(X). { A = X; }
plus_opt ::= PLUS.
plus_opt ::= .

// ---- Triggers ----

cmd ::= createkw trigger_decl(A) BEGIN trigger_cmd_list(S) END(Z). {
  // The stored text runs from the name of the trigger to the end of END.
  Token all;
  all.text = A.text;
  all.length = static_cast<unsigned>(Z.text - A.text) + Z.length;
  all.owned = 0;
  tavrel3FinishTrigger(parse, S, &all);
}
trigger_decl(A) ::= temp(T) TRIGGER ifnotexists(NOERR) nm(B) dbnm(Z) trigger_time(C)
                    trigger_event(D) ON fullname(E) foreach_clause when_clause(G). {
  tavrel3BeginTrigger(parse, &B, &Z, C, D.op, D.columns, E, G, T, NOERR);
  A = (Z.length == 0 ? B : Z);
}
trigger_time(A) ::= BEFORE. { A = TK_BEFORE; }
trigger_time(A) ::= AFTER. { A = TK_AFTER; }
trigger_time(A) ::= INSTEAD OF. { A = TK_INSTEAD; }
trigger_time(A) ::= . { A = TK_BEFORE; }
trigger_event(A) ::= DELETE. { A.op = TK_DELETE; A.columns = nullptr; }
trigger_event(A) ::= INSERT. { A.op = TK_INSERT; A.columns = nullptr; }
trigger_event(A) ::= UPDATE. { A.op = TK_UPDATE; A.columns = nullptr; }
trigger_event(A) ::= UPDATE OF inscollist(X). { A.op = TK_UPDATE; A.columns = X; }
foreach_clause ::= .
foreach_clause ::= FOR EACH ROW.
when_clause(A) ::= . { A = nullptr; }
when_clause(A) ::= WHEN expr(X). { A = X; }

// The body needs at least one step; step tables cannot be qualified.
trigger_cmd_list(A) ::= trigger_cmd_list(Y) trigger_cmd(X) SEMI. {
  A = tavrel3TriggerStepAppend(Y, X);
}
trigger_cmd_list(A) ::= trigger_cmd(X) SEMI. { A = tavrel3TriggerStepAppend(nullptr, X); }
trigger_cmd(A) ::= UPDATE orconf(R) nm(X) SET setlist(Y) where_opt(Z). {
  tavrel3ExprListCheckLength(parse, Y, "set list");
  A = tavrel3TriggerUpdateStep(parse->db, &X, Y, Z, R);
}
trigger_cmd(A) ::= insert_cmd(R) INTO nm(X) inscollist_opt(F) VALUES LP itemlist(Y) RP. {
  A = tavrel3TriggerInsertStep(parse->db, &X, F, Y, nullptr, R);
}
trigger_cmd(A) ::= insert_cmd(R) INTO nm(X) inscollist_opt(F) select(S). {
  A = tavrel3TriggerInsertStep(parse->db, &X, F, nullptr, S, R);
}
trigger_cmd(A) ::= DELETE FROM nm(X) where_opt(Y). {
  A = tavrel3TriggerDeleteStep(parse->db, &X, Y);
}
trigger_cmd(A) ::= select(X). { A = tavrel3TriggerSelectStep(parse->db, X); }

cmd ::= DROP TRIGGER ifexists(NOERR) fullname(X). { tavrel3DropTrigger(parse, X, NOERR); }

// ---- ATTACH, DETACH, REINDEX, ANALYZE, ALTER ----

cmd ::= ATTACH database_kw_opt expr(F) AS expr(D) key_opt(K). { tavrel3Attach(parse, F, D, K); }
cmd ::= DETACH database_kw_opt expr(D). { tavrel3Detach(parse, D); }
key_opt(A) ::= . { A = nullptr; }
key_opt(A) ::= KEY expr(X). { A = X; }
database_kw_opt ::= DATABASE.
database_kw_opt ::= .

cmd ::= REINDEX. { tavrel3Reindex(parse, nullptr, nullptr); }
cmd ::= REINDEX nm(X) dbnm(Y). { tavrel3Reindex(parse, &X, &Y); }
cmd ::= ANALYZE. { tavrel3Analyze(parse, nullptr, nullptr); }
cmd ::= ANALYZE nm(X) dbnm(Y). { tavrel3Analyze(parse, &X, &Y); }

cmd ::= ALTER TABLE fullname(X) RENAME TO nm(Z). { tavrel3AlterRenameTable(parse, X, &Z); }
cmd ::= ALTER TABLE add_column_fullname ADD kwcolumn_opt column(Y). {
  tavrel3AlterFinishAddColumn(parse, &Y);
}
add_column_fullname ::= fullname(X). {
  parse->db->lookaside.enabled = 0;
  tavrel3AlterBeginAddColumn(parse, X);
}
kwcolumn_opt ::= .
kwcolumn_opt ::= COLUMNKW.

// ---- CREATE VIRTUAL TABLE ----

cmd ::= create_vtab. { tavrel3VtabFinishParse(parse, nullptr); }
cmd ::= create_vtab LP vtabarglist RP(X). { tavrel3VtabFinishParse(parse, &X); }
create_vtab ::= createkw VIRTUAL TABLE nm(X) dbnm(Y) USING nm(Z). {
  tavrel3VtabBeginParse(parse, &X, &Y, &Z);
}
vtabarglist ::= vtabarg.
vtabarglist ::= vtabarglist COMMA vtabarg.
vtabarg ::= . { tavrel3VtabArgInit(parse); }
vtabarg ::= vtabarg vtabargtoken.
vtabargtoken ::= ANY(X). { tavrel3VtabArgExtend(parse, &X); }
vtabargtoken ::= lp anylist RP(X). { tavrel3VtabArgExtend(parse, &X); }
lp ::= LP(X). { tavrel3VtabArgExtend(parse, &X); }
anylist ::= .
anylist ::= anylist ANY(X). { tavrel3VtabArgExtend(parse, &X); }
