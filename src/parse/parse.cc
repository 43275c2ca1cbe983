// The statement loop and the compile context: feeds the tokens of one SQL text to the parser,
// one statement after another, and keeps the one error message a compilation reports.
// Compilation stops at the first error of any kind; the parser stack is always emptied through
// the symbols' destructors, so no tree outlives a failed statement.
#include "parse/parse.h"

#include <cstring>
#include <string_view>

#include "parse/parse_int.h"
#include "parse/tokenize.h"

int tavrel3ErrorMsg(Parse* parse, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* message = parseVMPrintf(parse->db, format, ap);
  va_end(ap);
  parseFree(parse->db, parse->errMsg);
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
  // The program layer is not part of this build yet: there is no program to create.
  return parse->vdbe;
}

void tavrel3FinishStatement(Parse* parse) {
  if (parseAllocFailed(parse->db) || parse->nested || parse->errorCount > 0) return;
  // Completing the program (Halt, the transaction prologue, making it ready) belongs to the
  // program layer. Without a program the statement cannot be run.
  if (tavrel3GetVdbe(parse) == nullptr && parse->rc == TAVREL_OK) parse->rc = TAVREL_ERROR;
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
  if (c != nullptr && c->activeStatementCount == 0) c->interrupted = 0;
  parse->rc = TAVREL_OK;
  parse->sql = sql;
  parse->tail = sql;
  void* parser = tavrel3ParserAlloc();
  if (parser == nullptr) {
    if (c != nullptr) c->allocFailed = 1;
    return TAVREL_NOMEM;
  }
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
      if (c != nullptr && c->interrupted) {
        parse->rc = TAVREL_INTERRUPT;
        tavrel3ErrorMsg(parse, "interrupt");
        stopped = true;
        break;
      }
      continue;
    }
    if (kind == TK_ILLEGAL) {
      if (errMsg != nullptr) {
        parseFree(c, *errMsg);
        *errMsg = parseMPrintf(c, "unrecognized token: \"%T\"", &parse->lastToken);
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
  if (parseAllocFailed(c)) parse->rc = TAVREL_NOMEM;
  if (parse->rc != TAVREL_OK && parse->rc != TAVREL_DONE && parse->errMsg == nullptr) {
    parse->errMsg = parseMPrintf(c, "%s", parseErrStr(parse->rc));
  }
  if (parse->errMsg != nullptr) {
    if (errMsg != nullptr && *errMsg == nullptr) {
      *errMsg = parse->errMsg;
    } else {
      parseFree(c, parse->errMsg);
    }
    parse->errMsg = nullptr;
    parse->errorCount++;
  }
  // Without a program layer there is no program to delete; the bookkeeping arrays go here.
  if (!parse->nested) {
    parseFree(c, parse->tableLocks);
    parse->tableLocks = nullptr;
    parse->tableLockCount = 0;
  }
  parseFree(c, parse->varExprs);
  parse->varExprs = nullptr;
  parse->varExprCount = 0;
  parse->varExprAllocated = 0;
  parseFree(c, parse->aliases);
  parse->aliases = nullptr;
  parse->aliasCount = 0;
  if (parse->errorCount > 0 && (parse->rc == TAVREL_OK || parse->rc == TAVREL_DONE)) {
    parse->rc = TAVREL_ERROR;
  }
  return parse->errorCount;
}
