// The statement loop and the compile context: feeds the tokens of one SQL text to the parser,
// one statement after another, and keeps the one error message a compilation reports.
// Compilation stops at the first error of any kind; the parser stack is always emptied through
// the symbols' destructors, so no tree outlives a failed statement.
#include "parse/parse.h"

#include <cstring>
#include <string_view>

#include "parse/parse_int.h"
#include "parse/schema.h"
#include "parse/tokenize.h"
#include "vdbe/opcodes.h"
#include "vdbe/vdbe.h"
#include "vtab/vtab.h"

int tavrel3ErrorMsg(Parse* parse, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* message = tavrel3VMPrintf(parse->db, format, ap);
  va_end(ap);
  tavrel3DbFree(parse->db, parse->errMsg);
  parse->errMsg = message;
  parse->errorCount++;
  int previous = parse->rc;
  if (parse->rc == TAVREL_OK) parse->rc = TAVREL_ERROR;
  return previous;
}

void tavrel3BeginParse(Parse* parse, int explainMode) {
  parse->explain = static_cast<std::uint8_t>(explainMode);
  parse->varCount = 0;
}

Vdbe* tavrel3GetVdbe(Parse* parse) {
  if (parse->vdbe == nullptr) {
    parse->vdbe = tavrel3VdbeCreate(parse->db);
    if (parse->vdbe != nullptr) tavrel3VdbeAddOp0(parse->vdbe, OP_Trace);
    // Registers remembered by the expression coder belong to the previous program.
    parse->columnCacheCount = 0;
    parse->columnCacheNext = 0;
    parse->columnCacheProgram = parse->vdbe;
    if (parse->aliases != nullptr) {
      std::memset(parse->aliases, 0,
                  sizeof(AliasRegister) * static_cast<std::size_t>(parse->aliasAllocated));
    }
  }
  return parse->vdbe;
}

// Ends the program of a statement: Halt, then the transaction prologue the body's first Goto
// jumps to (each database to verify: Transaction and VerifyCookie; virtual tables to begin;
// table locks), which jumps back to the body.
void tavrel3FinishStatement(Parse* parse) {
  Connection* c = parse->db;
  if (parseAllocFailed(c) || parse->nested || parse->errorCount > 0) return;
  Vdbe* v = tavrel3GetVdbe(parse);
  if (v != nullptr) {
    tavrel3VdbeAddOp0(v, OP_Halt);
    if (parse->cookieGoto > 0) {
      tavrel3VdbeJumpHere(v, parse->cookieGoto - 1);
      for (int i = 0; i < kParseMaxDatabases; i++) {
        if ((parse->verifyMask & (1u << i)) == 0) continue;
        tavrel3VdbeUsesBtree(v, i);
        tavrel3VdbeAddOp2(v, OP_Transaction, i, (parse->writeMask & (1u << i)) != 0);
        tavrel3VdbeAddOp2(v, OP_VerifyCookie, i, parse->cookies[i]);
      }
      for (int i = 0; i < parse->vtabLockCount; i++) {
        tavrel3VdbeAddOp4(v, OP_VBegin, 0, 0, 0,
                          reinterpret_cast<const char*>(tavrel3GetVTable(parse->vtabLocks[i])),
                          P4_VTAB);
      }
      parse->vtabLockCount = 0;
      for (int i = 0; i < parse->tableLockCount; i++) {
        const TableLock& lock = parse->tableLocks[i];
        tavrel3VdbeAddOp4(v, OP_TableLock, lock.database, lock.rootPage, lock.isWrite, lock.name,
                          P4_STATIC);
      }
      tavrel3VdbeAddOp2(v, OP_Goto, 0, parse->cookieGoto);
    }
  }
  if (v != nullptr && parse->errorCount == 0 && !parseAllocFailed(c)) {
    tavrel3VdbeMakeReady(v, parse->varCount, parse->registerCount, parse->cursorCount,
                         parse->explain);
    parse->rc = TAVREL_DONE;
  } else if (parse->rc == TAVREL_OK) {
    parse->rc = TAVREL_ERROR;
  }
  parse->cursorCount = 0;
  parse->registerCount = 0;
  parse->varCount = 0;
  parse->verifyMask = 0;
  parse->cookieGoto = 0;
}

static Token tokenAt(const char* z, int n) {
  Token t;
  t.text = reinterpret_cast<const unsigned char*>(z);
  t.length = static_cast<unsigned>(n);
  t.owned = 0;
  return t;
}

int tavrel3RunParser(Parse* parse, const char* sql, char** errMsg) {
  Connection* c = parse->db;
  int maxLength = parseLimit(c, TAVREL_LIMIT_SQL_LENGTH);
  if (c->activeStatementCount == 0) c->interrupted = 0;
  parse->rc = TAVREL_OK;
  parse->sql = sql;
  parse->tail = sql;
  void* parser = tavrel3ParserAlloc();
  if (parser == nullptr) {
    c->allocFailed = 1;
    parse->rc = TAVREL_NOMEM;
    return TAVREL_NOMEM;
  }
  // Trees live only as long as the compilation: lookaside serves them, unless CREATE turns it
  // off for schema objects that outlive it. The previous setting comes back at the end.
  int lookasideBefore = c->lookaside.enabled;
  if (c->lookaside.start != nullptr) c->lookaside.enabled = 1;
  std::size_t total = std::strlen(sql);
  std::size_t i = 0;
  int lastKind = -1;
  bool stopped = false;
  while (!parseAllocFailed(c) && i < total) {
    int kind;
    int n = tavrel3GetToken(std::string_view(sql + i, total - i), &kind);
    parse->lastToken = tokenAt(sql + i, n);
    i += static_cast<std::size_t>(n);
    if (i > static_cast<std::size_t>(maxLength)) {
      parse->rc = TAVREL_TOOBIG;
      stopped = true;
      break;
    }
    if (kind == TK_SPACE) {
      if (c->interrupted) {
        parse->rc = TAVREL_INTERRUPT;
        tavrel3ErrorMsg(parse, "interrupt");
        stopped = true;
        break;
      }
      continue;
    }
    if (kind == TK_ILLEGAL) {
      if (errMsg != nullptr) {
        tavrel3DbFree(c, *errMsg);
        *errMsg = tavrel3MPrintf(c, "unrecognized token: \"%T\"", &parse->lastToken);
      }
      parse->errorCount++;
      stopped = true;
      break;
    }
    if (kind == TK_SEMI) parse->tail = sql + i;
    tavrel3Parser(parser, kind, parse->lastToken, parse);
    lastKind = kind;
    if (parse->rc != TAVREL_OK) {
      stopped = true;
      break;
    }
  }
  if (!stopped && !parseAllocFailed(c)) {
    // The end of the text ends the last statement; its token is empty.
    if (lastKind != TK_SEMI) {
      tavrel3Parser(parser, TK_SEMI, tokenAt(sql + total, 0), parse);
      parse->tail = sql + total;
    }
    if (parse->rc == TAVREL_OK) tavrel3Parser(parser, TK_END_OF_INPUT, tokenAt(sql + total, 0), parse);
  }
  tavrel3ParserFree(parser, parse);
  c->lookaside.enabled = lookasideBefore;
  if (parseAllocFailed(c)) parse->rc = TAVREL_NOMEM;
  if (parse->rc != TAVREL_OK && parse->rc != TAVREL_DONE && parse->errMsg == nullptr) {
    parse->errMsg = tavrel3MPrintf(c, "%s", tavrel3ErrStr(parse->rc));
  }
  if (parse->errMsg != nullptr) {
    if (errMsg != nullptr && *errMsg == nullptr) {
      *errMsg = parse->errMsg;
    } else {
      tavrel3DbFree(c, parse->errMsg);
    }
    parse->errMsg = nullptr;
    parse->errorCount++;
  }
  if (parse->errorCount > 0 && !parse->nested) {
    tavrel3VdbeDelete(parse->vdbe);
    parse->vdbe = nullptr;
  }
  if (!parse->nested) {
    tavrel3DbFree(c, parse->tableLocks);
    parse->tableLocks = nullptr;
    parse->tableLockCount = 0;
    tavrel3DbFree(c, parse->vtabLocks);
    parse->vtabLocks = nullptr;
    parse->vtabLockCount = 0;
  }
  tavrel3DbFree(c, parse->varExprs);
  parse->varExprs = nullptr;
  parse->varExprCount = 0;
  parse->varExprAllocated = 0;
  tavrel3DbFree(c, parse->aliases);
  parse->aliases = nullptr;
  parse->aliasCount = 0;
  parse->aliasAllocated = 0;
  parse->columnCacheCount = 0;
  parse->columnCacheNext = 0;
  parse->columnCacheProgram = nullptr;
  // A table under construction that was not handed to a schema, and tables discarded during
  // the compilation, are freed with it.
  tavrel3DeleteTable(parse->newTable);
  parse->newTable = nullptr;
  // A CREATE TRIGGER that stopped between its head and its body leaves its trigger here.
  tavrel3DeleteTrigger(parse->db, parse->newTrigger);
  parse->newTrigger = nullptr;
  while (parse->zombieTables != nullptr) {
    Table* t = parse->zombieTables;
    parse->zombieTables = t->nextZombie;
    tavrel3DeleteTable(t);
  }
  if (parse->errorCount > 0 && (parse->rc == TAVREL_OK || parse->rc == TAVREL_DONE)) {
    parse->rc = TAVREL_ERROR;
  }
  return parse->errorCount;
}
