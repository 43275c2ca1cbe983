// Parsing and evaluating MATCH queries. Operators OR and NEAR[/N] are upper case words; terms
// take an optional "column:" prefix, a "-" for exclusion and a trailing "*" for prefix search;
// double quotes make phrases. Binding: NEAR, then OR, then the implicit AND; excluded terms
// form a chain of NOT nodes above the rest.
#include "fts/fts3_expr.h"

#include <cstring>

#include "os/mem.h"

// Frees the children before the node and ignores parent, which is just a link back up. Null is
// accepted, so a tree that a failed step left null can be passed. tokenCount covers exactly the
// tokens whose text was allocated, because addToken raises it last.
void fts3ExprFree(Fts3Expr* e) {
  if (e == nullptr) return;
  fts3ExprFree(e->left);
  fts3ExprFree(e->right);
  for (int i = 0; i < e->tokenCount; i++) tavrel3_free(e->tokens[i].text);
  tavrel3_free(e->tokens);
  tavrel3_free(e);
}

// Zeroing gives the node no children, no tokens and a token count of 0, so fts3ExprFree can take
// it at any stage of being filled. Returns null when memory runs out.
static Fts3Expr* newNode(int kind) {
  auto* e = static_cast<Fts3Expr*>(tavrel3_malloc(sizeof(Fts3Expr)));
  if (e != nullptr) {
    std::memset(e, 0, sizeof(*e));
    e->kind = kind;
  }
  return e;
}

static bool isBlank(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; }

// Stores a copy of the token's n bytes without a terminating zero. On failure the node stays
// consistent and still belongs to the caller, who frees it as a whole.
static bool addToken(Fts3Expr* e, const char* token, int n, bool prefix) {
  auto* grown = static_cast<Fts3QueryToken*>(
      tavrel3_realloc(e->tokens, sizeof(Fts3QueryToken) * (e->tokenCount + 1)));
  if (grown == nullptr) return false;
  // Stored before the text is copied: the array may have moved, so the node must hold the new
  // address even if the next allocation fails.
  e->tokens = grown;
  char* copy = static_cast<char*>(tavrel3_malloc(n > 0 ? n : 1));
  if (copy == nullptr) return false;
  std::memcpy(copy, token, n);
  e->tokens[e->tokenCount++] = {copy, n, prefix};
  return true;
}

namespace {
// One item of the query: a phrase node, or an operator (OR, NEAR).
struct Item {
  Fts3Expr* node;  // null for an operator
  int op;          // FTS3_OR or FTS3_NEAR
  int nearDistance;
};
}  // namespace

// An operator word at z[i]: OR, NEAR or NEAR/N followed by a blank, a quote, a parenthesis or
// the end. Returns its length (0: none).
static int operatorAt(const char* z, int n, int i, int* op, int* distance) {
  // Keeps words that merely begin like an operator as terms: in ORDER the byte after OR is D, so
  // no operator is found.
  auto endsWord = [&](int j) {
    return j >= n || isBlank(z[j]) || z[j] == '"' || z[j] == '(' || z[j] == ')';
  };
  if (i + 2 <= n && z[i] == 'O' && z[i + 1] == 'R' && endsWord(i + 2)) {
    *op = FTS3_OR;
    return 2;
  }
  if (i + 4 <= n && std::memcmp(z + i, "NEAR", 4) == 0) {
    if (endsWord(i + 4)) {
      *op = FTS3_NEAR;
      *distance = 10;
      return 4;
    }
    // z[i + 4] can be read here: endsWord(i + 4) was false, which means i + 4 < n. NEAR/x has no
    // digit after the slash and is left to be read as a term.
    if (z[i + 4] == '/' && i + 5 < n && z[i + 5] >= '0' && z[i + 5] <= '9') {
      int j = i + 5;
      long long d = 0;
      while (j < n && z[j] >= '0' && z[j] <= '9') {
        if (d < 1000000000) d = d * 10 + (z[j] - '0');
        j++;
      }
      if (!endsWord(j)) return 0;
      *op = FTS3_NEAR;
      *distance = static_cast<int>(d);
      return j - i;
    }
  }
  return 0;
}

static int precedence(int op) { return op == FTS3_NEAR ? 3 : (op == FTS3_OR ? 2 : 1); }

// combine accepts just a phrase as the right child of NEAR, so the walk ends at the last phrase of
// the chain. For a NEAR "b c" the result is 2.
static int lastPhraseTokens(const Fts3Expr* e) {
  while (e->kind == FTS3_NEAR) e = e->right;
  return e->tokenCount;
}

// Combines left op right; NULL-safe on allocation failure (frees both).
static int combine(int op, int distance, Fts3Expr* left, Fts3Expr* right, Fts3Expr** out) {
  *out = nullptr;
  if (op == FTS3_NEAR) {
    // The left side may itself be a NEAR, so a NEAR b NEAR c becomes (a NEAR b) NEAR c.
    bool leftOk = left->kind == FTS3_PHRASE || left->kind == FTS3_NEAR;
    if (!leftOk || right->kind != FTS3_PHRASE) {
      fts3ExprFree(left);
      fts3ExprFree(right);
      return TAVREL_ERROR;
    }
  }
  Fts3Expr* e = newNode(op);
  if (e == nullptr) {
    fts3ExprFree(left);
    fts3ExprFree(right);
    return TAVREL_NOMEM;
  }
  e->nearDistance = distance;
  e->left = left;
  e->right = right;
  left->parent = e;
  right->parent = e;
  *out = e;
  return TAVREL_OK;
}

// Builds the tree of a positive sequence: operands at even places, operators between them.
static int buildTree(Item* items, int count, Fts3Expr** out) {
  // Operator-precedence reduction with explicit stacks.
  Fts3Expr* operands[64];
  Item ops[64];
  int nOperands = 0, nOps = 0;
  int rc = TAVREL_OK;
  auto reduce = [&]() -> int {
    // Operator and operands are popped before combine runs. It frees both operands when it fails,
    // so the cleanup at the end of buildTree must no longer find them on the stack.
    Item op = ops[--nOps];
    Fts3Expr* right = operands[--nOperands];
    Fts3Expr* left = operands[--nOperands];
    Fts3Expr* e;
    int r = combine(op.op, op.nearDistance, left, right, &e);
    if (r == TAVREL_OK) operands[nOperands++] = e;
    return r;
  };
  for (int i = 0; i < count && rc == TAVREL_OK; i++) {
    if (i % 2 == 0) {
      if (nOperands >= 64) { rc = TAVREL_ERROR; break; }
      operands[nOperands++] = items[i].node;
      // The stack owns the node from here on; clearing the item keeps the cleanup from freeing it
      // twice.
      items[i].node = nullptr;
      continue;
    }
    // Equal precedence reduces too, which makes chains group to the left. For a b OR c, OR (2)
    // does not reduce the waiting AND (1), so the result is a AND (b OR c). The stack therefore
    // holds strictly rising precedences: at most three operators and four operands, however long
    // the query is.
    while (rc == TAVREL_OK && nOps > 0 && precedence(ops[nOps - 1].op) >= precedence(items[i].op)) {
      rc = reduce();
    }
    if (rc == TAVREL_OK) {
      if (nOps >= 64) { rc = TAVREL_ERROR; break; }
      ops[nOps++] = items[i];
    }
  }
  while (rc == TAVREL_OK && nOps > 0) rc = reduce();
  if (rc != TAVREL_OK) {
    for (int i = 0; i < nOperands; i++) fts3ExprFree(operands[i]);
    for (int i = 0; i < count; i++) fts3ExprFree(items[i].node);
    *out = nullptr;
    return rc;
  }
  *out = nOperands == 1 ? operands[0] : nullptr;
  return TAVREL_OK;
}

// Scans the query once, collecting positive operands and operators in items and excluded terms in
// nots. buildTree then turns items into a tree, and the excluded terms are hung above it one by
// one. On failure everything built so far is freed and *out stays null.
int fts3ExprParse(Fulltext* v, const char* z, int n, int defaultColumn, Fts3Expr** out) {
  *out = nullptr;
  Fts3Buf items = {};  // Item records: the positive sequence with explicit ANDs
  Fts3Buf nots = {};   // Fts3Expr* of excluded terms
  int rc = TAVREL_OK;
  int i = 0;
  bool lastWasOperand = false;
  auto pushItem = [&](Item item) { fts3BufAppend(&items, &item, sizeof item); };
  auto pushOperand = [&](Fts3Expr* e) {
    // Two operands in a row get an explicit AND, which keeps operands at even and operators at odd
    // places, as buildTree expects.
    if (lastWasOperand) pushItem({nullptr, FTS3_AND, 0});
    pushItem({e, 0, 0});
    lastWasOperand = true;
    // A successful append hands e to items; otherwise nothing else refers to it, so it is freed
    // here. The scan goes on and the failure is reported after the loop.
    if (items.failed) fts3ExprFree(e);
  };
  while (i < n && rc == TAVREL_OK) {
    if (isBlank(z[i])) {
      i++;
      continue;
    }
    int op = 0, distance = 0;
    int length = operatorAt(z, n, i, &op, &distance);
    if (length > 0) {
      // Excluded terms leave lastWasOperand alone. So a -b OR c is accepted and means (a OR c)
      // without b, while a OR -b ends on an operator and is an error.
      if (!lastWasOperand) {
        rc = TAVREL_ERROR;  // first, or after another operator
        break;
      }
      pushItem({nullptr, op, distance});
      lastWasOperand = false;
      i += length;
      continue;
    }
    if (z[i] == '"') {
      int close = i + 1;
      while (close < n && z[close] != '"') close++;
      if (close >= n) {
        rc = TAVREL_ERROR;
        break;
      }
      Fts3Expr* e = newNode(FTS3_PHRASE);
      if (e == nullptr) {
        rc = TAVREL_NOMEM;
        break;
      }
      e->column = defaultColumn;
      const char* body = z + i + 1;
      int bodyN = close - i - 1;
      rc = fts3EachToken(v, body, bodyN, [&](const char* token, int bytes, int, int end, int) {
        bool prefix = end < bodyN && body[end] == '*';
        return addToken(e, token, bytes, prefix) ? TAVREL_OK : TAVREL_NOMEM;
      });
      i = close + 1;
      if (rc != TAVREL_OK || e->tokenCount == 0) {
        fts3ExprFree(e);  // a phrase without tokens matches nothing and binds nothing
        continue;
      }
      pushOperand(e);
      continue;
    }
    // A term: the run up to the next blank or quote.
    int runEnd = i;
    while (runEnd < n && !isBlank(z[runEnd]) && z[runEnd] != '"') runEnd++;
    int p = i;
    bool negated = false;
    if (z[p] == '-') {
      negated = true;
      p++;
    }
    int column = defaultColumn;
    int bestLength = 0;
    // The name must match byte for byte and be followed by a colon inside the run. The longest
    // match wins, which matters when a column name itself contains a colon.
    for (int c = 0; c < v->columnCount; c++) {
      int cn = static_cast<int>(std::strlen(v->columnNames[c]));
      if (cn > bestLength && p + cn < runEnd && std::memcmp(z + p, v->columnNames[c], cn) == 0 &&
          z[p + cn] == ':') {
        column = c;
        bestLength = cn;
      }
    }
    if (bestLength > 0) p += bestLength + 1;
    Fts3Expr* e = nullptr;
    // If the run yields no token, it is skipped as a whole.
    int consumed = runEnd;
    rc = fts3EachToken(v, z + p, runEnd - p,
                       [&](const char* token, int bytes, int start, int end, int) {
      e = newNode(FTS3_PHRASE);
      if (e == nullptr) return TAVREL_NOMEM;
      e->column = column;
      if (start > 0 && z[p + start - 1] == '-') negated = true;
      bool prefix = p + end < runEnd && z[p + end] == '*';
      if (!addToken(e, token, bytes, prefix)) return TAVREL_NOMEM;
      consumed = p + end + (prefix ? 1 : 0);
      // One token per pass is enough. The scan resumes right after it, so a run that the tokenizer
      // splits in two, such as foo.bar, becomes two operands joined by AND. The code below takes
      // any result but TAVREL_OK as an error, so this early stop has to come back as TAVREL_OK.
      return TAVREL_DONE;
    });
    i = consumed;
    if (rc != TAVREL_OK) {
      fts3ExprFree(e);
      break;
    }
    if (e == nullptr) continue;
    e->negated = negated;
    if (negated) {
      fts3BufAppend(&nots, &e, sizeof e);
      if (nots.failed) {
        fts3ExprFree(e);
        rc = TAVREL_NOMEM;
      }
    } else {
      pushOperand(e);
    }
  }
  if (rc == TAVREL_OK && (items.failed || nots.failed)) rc = TAVREL_NOMEM;
  auto* list = reinterpret_cast<Item*>(items.data);
  int count = items.n / static_cast<int>(sizeof(Item));
  int notCount = nots.n / static_cast<int>(sizeof(Fts3Expr*));
  auto** notList = reinterpret_cast<Fts3Expr**>(nots.data);
  if (rc == TAVREL_OK && count > 0 && !lastWasOperand) rc = TAVREL_ERROR;  // operator last
  if (rc == TAVREL_OK && count == 0 && notCount > 0) rc = TAVREL_ERROR;   // only exclusions
  Fts3Expr* tree = nullptr;
  // buildTree takes over the nodes even when it fails. They are freed by hand just when it is not
  // called.
  if (rc == TAVREL_OK && count > 0) {
    rc = buildTree(list, count, &tree);
  } else {
    for (int k = 0; k < count; k++) fts3ExprFree(list[k].node);
  }
  int k = 0;
  for (; rc == TAVREL_OK && k < notCount; k++) {
    Fts3Expr* e;
    // a -b -c becomes (a NOT b) NOT c. When combine fails it has freed both sides, and the loop
    // still advances k, so the cleanup below starts at the first term not yet handed over.
    rc = combine(FTS3_NOT, 0, tree, notList[k], &e);
    tree = rc == TAVREL_OK ? e : nullptr;
  }
  if (rc != TAVREL_OK) {
    for (; k < notCount; k++) fts3ExprFree(notList[k]);
    fts3ExprFree(tree);
    tree = nullptr;
  }
  fts3BufFree(&items);
  fts3BufFree(&nots);
  *out = tree;
  return rc;
}

// ---- Evaluation ------------------------------------------------------------------------------

static int evalPhrase(Fulltext* v, Fts3Expr* e, Fts3Buf* out) {
  // The tree marks an unrestricted phrase with the column count; the doclist functions take -1 for
  // that.
  int column = e->column >= v->columnCount ? -1 : e->column;
  Fts3Buf acc = {}, next = {}, tmp = {};
  int rc = TAVREL_OK;
  for (int i = 0; i < e->tokenCount && rc == TAVREL_OK; i++) {
    Fts3Buf* target = i == 0 ? &acc : &next;
    fts3BufReset(target);
    rc = fts3TermDocList(v, e->tokens[i].text, e->tokens[i].n, e->tokens[i].prefix, column, target);
    if (rc == TAVREL_OK && i > 0) {
      fts3BufReset(&tmp);
      rc = docListPhraseMerge(acc.data, acc.n, next.data, next.n, 0, 0, DL_POSITIONS, &tmp);
      // The merged list becomes acc and the old acc becomes scratch space for the next token. Each
      // allocation keeps exactly one owner, so the three frees at the end are right in any round.
      Fts3Buf swap = acc;
      acc = tmp;
      tmp = swap;
    }
  }
  if (rc == TAVREL_OK) fts3BufAppend(out, acc.data, acc.n);
  if (rc == TAVREL_OK && out->failed) rc = TAVREL_NOMEM;
  fts3BufFree(&acc);
  fts3BufFree(&next);
  fts3BufFree(&tmp);
  return rc;
}

// Evaluates both children into temporary doclists and merges them into out. Phrases and NEAR keep
// positions, so a NEAR can serve as the left side of another; AND, OR and NOT yield bare docids.
int fts3ExprEval(Fulltext* v, Fts3Expr* e, Fts3Buf* out, int* kind) {
  if (e->kind == FTS3_PHRASE) {
    *kind = DL_POSITIONS;
    return evalPhrase(v, e, out);
  }
  Fts3Buf left = {}, right = {};
  int lk, rk;
  int rc = fts3ExprEval(v, e->left, &left, &lk);
  if (rc == TAVREL_OK) rc = fts3ExprEval(v, e->right, &right, &rk);
  if (rc == TAVREL_OK) {
    switch (e->kind) {
      case FTS3_NEAR:
        *kind = DL_POSITIONS;
        // For "a b" NEAR/3 c this passes 3 + 1 = 4 as the distance and 2 + 1 = 3 as the token
        // count.
        rc = docListPhraseMerge(left.data, left.n, right.data, right.n, e->nearDistance + 1,
                                lastPhraseTokens(e->left) + e->right->tokenCount, DL_POSITIONS, out);
        break;
      case FTS3_AND:
        *kind = DL_DOCIDS;
        rc = docListAndMerge(lk, left.data, left.n, rk, right.data, right.n, out);
        break;
      case FTS3_OR:
        *kind = DL_DOCIDS;
        rc = docListOrMerge(lk, left.data, left.n, rk, right.data, right.n, out);
        break;
      // What remains is FTS3_NOT: the left documents without those on the right.
      default:
        *kind = DL_DOCIDS;
        rc = docListExceptMerge(lk, left.data, left.n, rk, right.data, right.n, out);
        break;
    }
  }
  fts3BufFree(&left);
  fts3BufFree(&right);
  return rc;
}
