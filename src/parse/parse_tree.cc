// Parse-tree constructors, duplicators and destructors. Invariants: a tree owns its children
// and lists; a compact (EP_Reduced) node and its compact children are one allocation; a
// constructor that fails has freed every part it was given; a node whose token still awaits
// dequoting (EP_Dequoted clear) holds that text privately, so dequoting in place never writes
// to the statement text; a copy points at no text it does not own.
#include "parse/parse_tree.h"

#include <cassert>
#include <cstring>

#include "parse/parse.h"
#include "parse/parse_int.h"
#include "parse/schema.h"
#include "parse/token_codes.h"

// Token text carries no terminator, so the length must match the word exactly before the bounded
// comparison runs. A longer token such as "leftover" therefore does not match "left".
static bool tokenEqualsNoCase(const Token* t, const char* word) {
  int n = tavrel3Strlen30(word);
  return t->text != nullptr && static_cast<int>(t->length) == n &&
         tavrel3StrNICmp(reinterpret_cast<const char*>(t->text), word, n) == 0;
}

// The source needs no terminator, because exactly n bytes are copied and a zero is appended, which
// is why n + 1 bytes are requested. The caller owns the result, or gets null when the allocation
// fails.
static char* copyText(Connection* c, const unsigned char* text, int n) {
  auto* z = static_cast<char*>(tavrel3DbMallocRaw(c, n + 1));
  if (z == nullptr) return nullptr;
  std::memcpy(z, text, static_cast<std::size_t>(n));
  z[n] = 0;
  return z;
}

// Null stays null, so a duplicated list item without an alias or name still has none. A null
// result for a non-null source means the allocation failed.
static char* copyString(Connection* c, const char* z) {
  if (z == nullptr) return nullptr;
  return copyText(c, reinterpret_cast<const unsigned char*>(z), static_cast<int>(std::strlen(z)));
}

// ---- Tokens ----

char* tavrel3NameFromToken(Connection* c, const Token* name) {
  if (name == nullptr || name->text == nullptr) return nullptr;
  char* z = copyText(c, name->text, static_cast<int>(name->length));
  tavrel3Dequote(z);
  return z;
}

// The target must already be initialised, since its owned flag is read first to release any
// earlier copy. The fields are cleared before copying, so an absent source or a failed allocation
// leaves an empty, unowned token.
void tavrel3TokenCopy(Connection* c, Token* to, const Token* from) {
  if (to->owned) tavrel3DbFree(c, const_cast<unsigned char*>(to->text));
  to->text = nullptr;
  to->length = 0;
  to->owned = 0;
  if (from == nullptr || from->text == nullptr) return;
  char* z = copyText(c, from->text, static_cast<int>(from->length));
  if (z == nullptr) return;
  to->text = reinterpret_cast<unsigned char*>(z);
  to->length = from->length;
  to->owned = 1;
}

// ---- Heights ----

static void heightOf(const Expr* e, int* h) {
  // Reads the height stored in the node instead of walking the subtree, so children must have
  // their heights set before their parent's is computed.
  if (e != nullptr && e->height > *h) *h = e->height;
}
static void listHeight(const ExprList* list, int* h) {
  if (list == nullptr) return;
  for (int i = 0; i < list->count; i++) heightOf(list->items[i].expr, h);
}
// Takes the largest stored height over the clauses of every SELECT in the compound, following the
// prior links. FROM items are not counted, and a null select gives 0.
static int selectHeight(const Select* s) {
  int h = 0;
  for (; s != nullptr; s = s->prior) {
    heightOf(s->where, &h);
    heightOf(s->having, &h);
    heightOf(s->limit, &h);
    heightOf(s->offset, &h);
    listHeight(s->results, &h);
    listHeight(s->groupBy, &h);
    listHeight(s->orderBy, &h);
  }
  return h;
}

int tavrel3SelectExprHeight(Select* s) { return selectHeight(s); }

// One more than the tallest child: a leaf gets 1, a + b gets 2 and (a + b) * c gets 3.
// EP_xIsSelect decides whether x is read as a select or as a list, so the flag and x must be set
// together before this runs.
static void computeHeight(Expr* e) {
  int h = 0;
  heightOf(e->left, &h);
  heightOf(e->right, &h);
  if (e->flags & EP_xIsSelect) {
    int sh = selectHeight(e->x.select);
    if (sh > h) h = sh;
  } else {
    listHeight(e->x.list, &h);
  }
  e->height = h + 1;
}

// A height equal to the limit is still accepted. Beyond it an error is recorded and 1 returned,
// but the tree is neither freed nor changed, so it remains the caller's to release.
int tavrel3ExprCheckHeight(Parse* parse, int height) {
  int limit = parseLimit(parse->db, TAVREL_LIMIT_EXPR_DEPTH);
  if (height > limit) {
    tavrel3ErrorMsg(parse, "Expression tree is too large (maximum depth %d)", limit);
    return 1;
  }
  return 0;
}

// For use after children or x were attached outside the constructor. It updates this node alone,
// so ancestors that already exist keep their old heights.
void tavrel3ExprSetHeight(Parse* parse, Expr* e) {
  if (e == nullptr) return;
  computeHeight(e);
  tavrel3ExprCheckHeight(parse, e->height);
}

// ---- Expressions ----

Expr* tavrel3Expr(Connection* c, int op, Expr* left, Expr* right, const Token* token) {
  // Takes over both operands: they are freed here if the node cannot be allocated, and the caller
  // must not touch them afterwards. A node given a token with text takes its span from that token
  // and inherits neither span nor collation from its operands.
  auto* e = static_cast<Expr*>(tavrel3DbMallocZero(c, kExprFullSize));
  if (e == nullptr) {
    tavrel3ExprDelete(c, left);
    tavrel3ExprDelete(c, right);
    return nullptr;
  }
  e->op = static_cast<std::uint8_t>(op);
  e->left = left;
  e->right = right;
  e->aggIndex = -1;
  if (token != nullptr && token->text != nullptr) {
    // The span borrows the statement text, so it is valid only while that text is. Clearing owned
    // keeps the destructor from freeing a pointer into it.
    e->span = *token;
    e->span.owned = 0;
    unsigned char first = token->text[0];
    if (token->length >= 2 && (first == '\'' || first == '"' || first == '[' || first == '`')) {
      // Quoted: an owned copy, dequoted in place when first needed.
      e->token.text = reinterpret_cast<unsigned char*>(
          copyText(c, token->text, static_cast<int>(token->length)));
      // If the copy failed, the token becomes empty and unowned but the node is still returned.
      // tavrel3DequoteExpr then finds no text and only sets the flag.
      e->token.length = e->token.text ? token->length : 0;
      e->token.owned = e->token.text ? 1 : 0;
    } else {
      e->token = *token;
      e->token.owned = 0;
      // Unquoted text is borrowed, and the flag is what protects it: without it tavrel3DequoteExpr
      // would take the first letter for a quote character and write into the statement text.
      e->flags |= EP_Dequoted;
    }
  } else if (left != nullptr) {
    // The span runs from the start of the left operand to the end of the right one, which works
    // only when both point into the same statement text; owned spans are separate allocations and
    // are left out. With the left at offset 7 and the right at offset 11, 3 bytes long, the length
    // is 11 + 3 - 7 = 7.
    if (right != nullptr && !left->span.owned && !right->span.owned && left->span.text &&
        right->span.text) {
      e->span.text = left->span.text;
      e->span.length =
          static_cast<unsigned>(right->span.text + right->span.length - left->span.text);
    }
    // The left operand's explicit collation takes precedence over the right one's.
    if (right != nullptr && (right->flags & EP_ExpCollate)) {
      e->flags |= EP_ExpCollate;
      e->collation = right->collation;
    }
    if (left->flags & EP_ExpCollate) {
      e->flags |= EP_ExpCollate;
      e->collation = left->collation;
    }
  }
  computeHeight(e);
  return e;
}

// Adds the depth check to tavrel3Expr. A tree that is too deep is still returned to the caller,
// with the error counted in parse, so null means only that memory ran out.
Expr* tavrel3PExpr(Parse* parse, int op, Expr* left, Expr* right, const Token* token) {
  Expr* e = tavrel3Expr(parse->db, op, left, right, token);
  if (e != nullptr) tavrel3ExprCheckHeight(parse, e->height);
  return e;
}

// A missing side yields the other side unchanged, so a condition can be built up term by term
// starting from null. Both sides are taken over, and both are freed if the joining node cannot be
// allocated.
Expr* tavrel3ExprAnd(Connection* c, Expr* a, Expr* b) {
  if (a == nullptr) return b;
  if (b == nullptr) return a;
  return tavrel3Expr(c, TK_AND, a, b, nullptr);
}

void tavrel3ExprSpan(Expr* e, const Token* first, const Token* last) {
  assert(last != nullptr && first != nullptr);
  if (e == nullptr || first->text == nullptr || last->text == nullptr) return;
  // Both tokens must point into one text. When last ends before first begins, the old span is
  // kept, because the unsigned length would otherwise wrap to a huge value.
  if (last->text + last->length < first->text) return;
  e->span.text = first->text;
  e->span.length = static_cast<unsigned>(last->text + last->length - first->text);
  e->span.owned = 0;
}

Expr* tavrel3ExprFunction(Parse* parse, ExprList* arguments, const Token* name) {
  Connection* c = parse->db;
  auto* e = static_cast<Expr*>(tavrel3DbMallocZero(c, kExprFullSize));
  // Both allocations are attempted before either is tested, so one branch can release whichever
  // succeeded together with the arguments, which this function takes over in every case. The name
  // is copied because the node owns its token text.
  char* copy = name ? copyText(c, name->text, static_cast<int>(name->length)) : nullptr;
  if (e == nullptr || (name != nullptr && copy == nullptr)) {
    tavrel3DbFree(c, e);
    tavrel3DbFree(c, copy);
    tavrel3ExprListDelete(c, arguments);
    return nullptr;
  }
  e->op = TK_FUNCTION;
  e->aggIndex = -1;
  e->x.list = arguments;
  if (name != nullptr) {
    e->token.text = reinterpret_cast<unsigned char*>(copy);
    e->token.length = name->length;
    e->token.owned = 1;
    e->span = *name;
    e->span.owned = 0;
  }
  e->flags |= EP_Dequoted;  // function names come from bare identifiers
  // Runs only after x.list is set, so the depth of the arguments counts towards this node.
  // Exceeding the limit records an error but still returns the node.
  tavrel3ExprSetHeight(parse, e);
  return e;
}

Expr* tavrel3ExprSetColl(Parse* parse, Expr* e, const Token* name) {
  // An explicit COLLATE: the collation must exist (while the schema loads, a placeholder
  // stands in). BINARY may be a null collation, which compares bytes; the flag still marks
  // the collation as explicit.
  char* z = tavrel3NameFromToken(parse->db, name);
  // Without a usable name the expression comes back as it was. Every path returns e itself, so
  // callers can chain the result.
  if (z == nullptr) return e;
  CollSeq* p = tavrel3LocateCollSeq(parse, z, -1);
  // A null collation is accepted only while no error has been counted. After a failed lookup the
  // expression keeps its previous collation and flag.
  if (e != nullptr && (p != nullptr || parse->errorCount == 0)) {
    e->collation = p;
    e->flags |= EP_ExpCollate;
  }
  tavrel3DbFree(parse->db, z);
  return e;
}

void tavrel3DequoteExpr(Connection* c, Expr* e) {
  (void)c;
  // The flag makes a second call do nothing. Without that check, text that still begins with a
  // quote character after dequoting would be stripped again.
  if (e == nullptr || (e->flags & EP_Dequoted)) return;
  if (e->token.text == nullptr || e->token.length == 0) {
    e->flags |= EP_Dequoted;
    return;
  }
  // The text is private (an owned copy, or a copy's text inside its allocation): it is
  // dequoted in place, bounded by its length (a terminator need not follow).
  char* z = const_cast<char*>(reinterpret_cast<const char*>(e->token.text));
  char quote = z[0] == '[' ? ']' : z[0];
  // The write index j stays behind the read index i, so no unread byte is overwritten. For the 7
  // bytes of 'it''s' the doubled quote collapses to one, the quote at index 6 ends the loop, and j
  // is 4, leaving it's.
  unsigned j = 0;
  for (unsigned i = 1; i < e->token.length; i++) {
    if (z[i] == quote) {
      if (i + 1 < e->token.length && z[i + 1] == quote) {
        z[j++] = quote;
        i++;
      } else {
        break;
      }
    } else {
      z[j++] = z[i];
    }
  }
  // Only the length is shortened and no terminator is written, so the bytes after it are leftovers
  // and readers must go by the length.
  e->token.length = j;
  e->flags |= EP_Dequoted;
}

// Numbers variables: ?, ?NNN, and named ones, which share a number when their texts match.
void tavrel3ExprAssignVarNumber(Parse* parse, Expr* e) {
  if (e == nullptr) return;
  Connection* c = parse->db;
  int limit = parseLimit(c, TAVREL_LIMIT_VARIABLE_NUMBER);
  const unsigned char* z = e->token.text;
  unsigned n = e->token.length;
  if (n == 1) {
    // A bare ? takes the number after the highest used so far, not after the count of variables:
    // following ?5 it becomes 6.
    e->table = ++parse->varCount;
  } else if (z[0] == '?') {
    // Bounded: more digits than fit are certainly above the limit.
    long long value = 0;
    // The bound is tested before each digit, so value never exceeds 2147483647 * 10 plus one digit
    // and cannot overflow 64 bits. For ?12 it goes 1, then 12.
    for (unsigned i = 1; i < n && value <= 0x7fffffff; i++) value = value * 10 + (z[i] - '0');
    e->table = static_cast<int>(value > 0x7fffffff ? 0x7fffffff : value);
    // A number out of range is reported, yet the clamped value is still stored and may raise
    // varCount below. The error count is what stops the compilation.
    if (value < 1 || value > limit) {
      tavrel3ErrorMsg(parse, "variable number must be between ?1 and ?%d", limit);
    }
    if (e->table > parse->varCount) parse->varCount = e->table;
  } else {
    int i;
    // Names match byte for byte, including their first character, so :a, :A and @a are three
    // different variables. The length is compared first, which keeps the comparison inside both
    // texts.
    for (i = 0; i < parse->varExprCount; i++) {
      const Expr* other = parse->varExprs[i];
      if (other->token.length == n && std::memcmp(other->token.text, z, n) == 0) {
        e->table = other->table;
        break;
      }
    }
    if (i >= parse->varExprCount) {
      e->table = ++parse->varCount;
      // Grows while one slot is still free: the first name allocates 10 slots (0 * 2 + 10), and
      // the tenth, arriving at a count of 9, enlarges the array to 30.
      if (parse->varExprCount >= parse->varExprAllocated - 1) {
        int size = parse->varExprAllocated * 2 + 10;
        auto* grown = static_cast<Expr**>(
            tavrel3DbRealloc(c, parse->varExprs, size * static_cast<int>(sizeof(Expr*))));
        if (grown != nullptr) {
          parse->varExprs = grown;
          parse->varExprAllocated = size;
        }
      }
      // When the array could not grow, the expression keeps its number but is not remembered. The
      // old array stays valid because the pointer is replaced only on success.
      if (!parseAllocFailed(c) && parse->varExprCount < parse->varExprAllocated) {
        parse->varExprs[parse->varExprCount++] = e;
      }
    }
  }
  // The check for earlier errors keeps the more specific message: with a limit of 999, ?1000 has
  // already been reported above and also pushes varCount past the limit.
  if (parse->errorCount == 0 && parse->varCount > limit) {
    tavrel3ErrorMsg(parse, "too many SQL variables");
  }
}

// True for the two leaf forms, whose allocation ends before the child fields. EP_Reduced is
// deliberately not included, since a reduced node does store its children, its list and its
// collation.
static bool isCompactForm(const Expr* e) {
  return (e->flags & (EP_TokenOnly | EP_SpanOnly)) != 0;
}

// Releases what the node owns but not the node's own memory, so it can also serve nodes that lie
// inside a larger allocation. The token comes first because every form stores it.
void tavrel3ExprClear(Connection* c, Expr* e) {
  if (e == nullptr) return;
  if (e->token.owned) tavrel3DbFree(c, const_cast<unsigned char*>(e->token.text));
  // The remaining fields lie beyond the end of a leaf form's storage, so nothing after this may be
  // read for it. A span-only copy loses nothing here, as compactCopy leaves its span unowned.
  if (isCompactForm(e)) return;
  if (e->span.owned) tavrel3DbFree(c, const_cast<unsigned char*>(e->span.text));
  if (e->flags & EP_Reduced) {
    // Children of a compact node live in its allocation.
    if (e->left != nullptr) tavrel3ExprClear(c, e->left);
    if (e->right != nullptr) tavrel3ExprClear(c, e->right);
  } else {
    tavrel3ExprDelete(c, e->left);
    tavrel3ExprDelete(c, e->right);
  }
  // Lists and selects are allocated separately even under a compact node, so they are deleted
  // outright in both cases, unlike the operands.
  if (e->flags & EP_xIsSelect) {
    tavrel3SelectDelete(c, e->x.select);
  } else {
    tavrel3ExprListDelete(c, e->x.list);
  }
}

// Only for a node that begins its own allocation. A child of an EP_Reduced node must go through
// tavrel3ExprClear, since freeing it would pass the allocator a pointer into the middle of the
// root's block.
void tavrel3ExprDelete(Connection* c, Expr* e) {
  if (e == nullptr) return;
  tavrel3ExprClear(c, e);
  tavrel3DbFree(c, e);
}

// ---- Duplication ----

static int round8(int n) { return (n + 7) & ~7; }

// Size of the prefix of Expr that a node of e's form holds.
static int storedSize(const Expr* e) {
  // At most one form flag is set on a copy, because compactCopy clears all three before choosing.
  // Nodes from the constructors carry none and have the full size.
  return (e->flags & EP_TokenOnly)  ? kExprTokenOnlySize
         : (e->flags & EP_SpanOnly) ? kExprSpanOnlySize
         : (e->flags & EP_Reduced)  ? kExprReducedSize
                                    : kExprFullSize;
}

// A full, zero-extended view of a node of any form; a token-only node's span is its token.
static Expr expanded(const Expr* e) {
  // Copies only the bytes the source really stores, so absent children read as null and callers
  // need not test the form first. The view owns nothing: its pointers still belong to the source
  // and must not be freed through it.
  Expr full;
  std::memset(&full, 0, sizeof(full));
  std::memcpy(&full, e, static_cast<std::size_t>(storedSize(e)));
  if (e->flags & EP_TokenOnly) full.span = full.token;
  return full;
}

// The size a compact copy of e needs for its node alone.
static int compactNodeSize(const Expr& e, int flags) {
  // Anything besides token and span forces the reduced form, because the smaller ones have no room
  // for it. For leaves, the flags decide whether a span is stored at all.
  if (e.left != nullptr || e.right != nullptr || e.x.list != nullptr || e.collation != nullptr) {
    return kExprReducedSize;
  }
  if (flags & (EXPRDUP_SPAN | EXPRDUP_ALWAYS_SPAN)) return kExprSpanOnlySize;
  return kExprTokenOnlySize;
}

// Whether a compact copy keeps span text of its own rather than sharing the token's. A token
// that still awaits dequoting never shares: dequoting it in place would change the span.
static bool spanNeedsCopy(const Expr& e, int flags) {
  if (e.span.text == nullptr) return false;
  if (flags & EXPRDUP_ALWAYS_SPAN) return true;
  return (flags & EXPRDUP_SPAN) != 0 &&
         (e.span.text != e.token.text || e.span.length != e.token.length ||
          (e.flags & EP_Dequoted) == 0);
}

// Bytes a compact copy of the tree rooted at e occupies in one allocation.
static int compactTreeSize(const Expr* source, int flags) {
  // Must count exactly the parts compactCopy writes, under the same conditions, or the copy would
  // overrun its buffer. Each part is rounded up to 8 bytes so that the next node starts aligned:
  // an 8-byte token needs 9 with its terminator and takes 16. Lists and selects are absent because
  // they get their own allocations.
  if (source == nullptr) return 0;
  Expr e = expanded(source);
  int nodeSize = compactNodeSize(e, flags);
  int n = round8(nodeSize);
  if (e.token.text != nullptr) n += round8(static_cast<int>(e.token.length) + 1);
  if (nodeSize >= kExprSpanOnlySize && spanNeedsCopy(e, flags)) {
    n += round8(static_cast<int>(e.span.length) + 1);
  }
  if (nodeSize == kExprReducedSize) {
    // Operands are measured with EXPRDUP_REDUCE alone, so a span requested by the caller is kept
    // for the root only; compactCopy recurses with the same flag.
    n += compactTreeSize(e.left, EXPRDUP_REDUCE);
    n += compactTreeSize(e.right, EXPRDUP_REDUCE);
  }
  return n;
}

// The flag is read from the source, and the copy is stored in the matching member of x. A failed
// copy leaves null there without further notice.
static void dupListOrSelect(Connection* c, Expr* to, const Expr& from, int flags) {
  if (from.flags & EP_xIsSelect) {
    to->x.select = tavrel3SelectDup(c, from.x.select, flags);
  } else {
    to->x.list = tavrel3ExprListDup(c, from.x.list, flags);
  }
}

// Writes a compact copy of the tree at source to *buffer and advances it past everything
// written; the layout matches compactTreeSize.
static Expr* compactCopy(Connection* c, const Expr* source, int flags, unsigned char** buffer) {
  Expr e = expanded(source);
  int nodeSize = compactNodeSize(e, flags);
  auto* to = reinterpret_cast<Expr*>(*buffer);
  unsigned char* p = *buffer + round8(nodeSize);
  // Copies from the expanded view rather than the source, because the chosen form can be larger
  // than the stored one, as when a token-only node is copied with a span.
  std::memcpy(to, &e, static_cast<std::size_t>(nodeSize));
  // The flags copied along describe the source's form. They must be replaced by the form chosen
  // here, because storedSize and tavrel3ExprClear rely on them to know which fields exist.
  to->flags &= static_cast<std::uint16_t>(~(EP_Reduced | EP_TokenOnly | EP_SpanOnly));
  to->flags |= nodeSize == kExprReducedSize    ? EP_Reduced
               : nodeSize == kExprSpanOnlySize ? EP_SpanOnly
                                               : EP_TokenOnly;
  if (e.token.text != nullptr) {
    std::memcpy(p, e.token.text, e.token.length);
    p[e.token.length] = 0;
    to->token.text = p;
    p += round8(static_cast<int>(e.token.length) + 1);
  }
  // The text lies inside the tree's single allocation, so it must not be marked as owned or
  // tavrel3ExprClear would free an interior pointer.
  to->token.owned = 0;
  if (nodeSize >= kExprSpanOnlySize) {
    if (spanNeedsCopy(e, flags)) {
      std::memcpy(p, e.span.text, e.span.length);
      p[e.span.length] = 0;
      to->span.text = p;
      p += round8(static_cast<int>(e.span.length) + 1);
    } else if (flags & (EXPRDUP_SPAN | EXPRDUP_ALWAYS_SPAN)) {
      to->span = to->token;  // the span equals the token
    } else {
      // The pointer brought along by the copy refers to text this tree does not own, so a span
      // nobody asked for is dropped.
      to->span.text = nullptr;
      to->span.length = 0;
    }
    to->span.owned = 0;
  }
  *buffer = p;
  // The caller's position has already been moved past this node and its texts, so the left subtree
  // follows directly and the right subtree comes after it.
  if (nodeSize == kExprReducedSize) {
    to->left = e.left ? compactCopy(c, e.left, EXPRDUP_REDUCE, buffer) : nullptr;
    to->right = e.right ? compactCopy(c, e.right, EXPRDUP_REDUCE, buffer) : nullptr;
    to->x.list = nullptr;
    dupListOrSelect(c, to, e, EXPRDUP_REDUCE);
  }
  return to;
}

Expr* tavrel3ExprDup(Connection* c, const Expr* e, int flags) {
  if (e == nullptr) return nullptr;
  if (flags & EXPRDUP_REDUCE) {
    int size = compactTreeSize(e, flags);
    auto* buffer = static_cast<unsigned char*>(tavrel3DbMallocRaw(c, size));
    if (buffer == nullptr) return nullptr;
    // p moves forward during the copy while buffer keeps the start. The assertion below checks
    // that the sizing walk and the writing walk agreed to the byte.
    unsigned char* p = buffer;
    Expr* to = compactCopy(c, e, flags, &p);
    assert(p == buffer + size);
    return to;
  }
  // A full node, zero-extended from a compact source; the token text right behind it. The span
  // shares that text when it is the token (already dequoted); any other span text, which
  // usually lies in the statement's text, gets an owned copy of its own.
  int sourceSize = storedSize(e);
  int textSize = e->token.text ? static_cast<int>(e->token.length) + 1 : 0;
  // A token-only source stores no span field, so its token stands in for the span.
  Token span = sourceSize < kExprSpanOnlySize ? e->token : e->span;
  const bool spanIsToken = span.text == e->token.text && span.length == e->token.length &&
                           (e->flags & EP_Dequoted) != 0;
  // Copied before the node is allocated, so a failure at either step has at most one block to
  // release.
  char* spanText = nullptr;
  if (span.text != nullptr && !spanIsToken) {
    spanText = copyText(c, span.text, static_cast<int>(span.length));
    if (spanText == nullptr) return nullptr;
  }
  auto* to = static_cast<Expr*>(tavrel3DbMallocRaw(c, kExprFullSize + textSize));
  if (to == nullptr) {
    tavrel3DbFree(c, spanText);
    return nullptr;
  }
  std::memset(to, 0, static_cast<std::size_t>(kExprFullSize));
  // Reads no further than the source's stored prefix; the fields a compact source lacks keep the
  // zeros written just before.
  std::memcpy(to, e, static_cast<std::size_t>(sourceSize));
  to->flags &= static_cast<std::uint16_t>(~(EP_Reduced | EP_TokenOnly | EP_SpanOnly));
  if (sourceSize < kExprFullSize) to->aggIndex = -1;
  to->token.owned = 0;
  if (e->token.text != nullptr) {
    auto* text = reinterpret_cast<unsigned char*>(to) + kExprFullSize;
    std::memcpy(text, e->token.text, e->token.length);
    text[e->token.length] = 0;
    to->token.text = text;
  }
  if (spanText != nullptr) {
    to->span.text = reinterpret_cast<unsigned char*>(spanText);
    to->span.length = span.length;
    to->span.owned = 1;
  } else if (span.text != nullptr) {
    // The token now points at the bytes behind the node and is unowned, so the shared span is not
    // freed separately either.
    to->span = to->token;
  } else {
    to->span.text = nullptr;
    to->span.length = 0;
    to->span.owned = 0;
  }
  // A reduced source also takes this branch, as it does store children. They become full nodes
  // with allocations of their own, and one that could not be copied is left null while the rest of
  // the tree is still returned.
  if (!isCompactForm(e)) {
    to->left = tavrel3ExprDup(c, e->left, 0);
    to->right = tavrel3ExprDup(c, e->right, 0);
    dupListOrSelect(c, to, *e, flags);
  } else {
    to->left = nullptr;
    to->right = nullptr;
    to->x.list = nullptr;
  }
  // Has to follow the duplication of the children, whose stored heights it reads. A full source
  // needs no recalculation because its height was copied.
  if (sourceSize < kExprFullSize) computeHeight(to);
  return to;
}

// ---- Expression lists ----

ExprList* tavrel3ExprListAppend(Parse* parse, ExprList* list, Expr* e, const Token* name) {
  Connection* c = parse->db;
  // Nothing is added when there is neither an expression nor a name, and the list comes back as it
  // was, possibly null. A name alone still makes an item with a null expression.
  if (e == nullptr && (name == nullptr || name->text == nullptr)) return list;
  if (list == nullptr) {
    list = static_cast<ExprList*>(tavrel3DbMallocZero(c, static_cast<int>(sizeof(ExprList))));
    if (list == nullptr) {
      tavrel3ExprDelete(c, e);
      return nullptr;
    }
  }
  // Requests go 4, 12, 28 when the allocator grants no more than asked. On failure both the
  // expression and the whole list are freed, so the caller must replace its pointer with the
  // result.
  if (list->count >= list->allocated) {
    int want = list->allocated * 2 + 4;
    auto* grown = static_cast<ExprListItem*>(
        tavrel3DbRealloc(c, list->items, want * static_cast<int>(sizeof(ExprListItem))));
    if (grown == nullptr) {
      tavrel3ExprDelete(c, e);
      tavrel3ExprListDelete(c, list);
      return nullptr;
    }
    list->items = grown;
    // The allocator may hand out a larger block than requested; counting the items that really fit
    // postpones the next reallocation. The size requested remains the minimum.
    list->allocated = tavrel3DbMallocSize(c, grown) / static_cast<int>(sizeof(ExprListItem));
    if (list->allocated < want) list->allocated = want;
  }
  ExprListItem* item = &list->items[list->count++];
  // Reallocated memory is not cleared, so the fields not set below would otherwise hold stray
  // values.
  std::memset(item, 0, sizeof(*item));
  item->expr = e;
  item->name = tavrel3NameFromToken(c, name);
  return list;
}

void tavrel3ExprListCheckLength(Parse* parse, ExprList* list, const char* what) {
  int limit = parseLimit(parse->db, TAVREL_LIMIT_COLUMN);
  // Exactly limit columns are allowed. The list is only measured and stays with the caller even
  // when the error is reported.
  if (list != nullptr && list->count > limit) {
    tavrel3ErrorMsg(parse, "too many columns in %s", what);
  }
}

ExprList* tavrel3ExprListDup(Connection* c, const ExprList* list, int flags) {
  if (list == nullptr) return nullptr;
  auto* to = static_cast<ExprList*>(tavrel3DbMallocZero(c, static_cast<int>(sizeof(ExprList))));
  if (to == nullptr) return nullptr;
  to->cursor = list->cursor;
  if (list->count > 0) {
    to->items = static_cast<ExprListItem*>(
        tavrel3DbMallocZero(c, list->count * static_cast<int>(sizeof(ExprListItem))));
    if (to->items == nullptr) {
      tavrel3DbFree(c, to);
      return nullptr;
    }
  }
  // The copy has no spare room, so the next append reallocates: a list of 3 then asks for 3 * 2 +
  // 4 = 10 slots.
  to->allocated = list->count;
  for (int i = 0; i < list->count; i++) {
    const ExprListItem& from = list->items[i];
    ExprListItem& item = to->items[i];
    item.expr = tavrel3ExprDup(c, from.expr, flags);
    item.name = copyString(c, from.name);
    item.sortOrder = from.sortOrder;
    // Processing state is not inherited: the copy starts with done clear, while the sort order,
    // ORDER BY column and alias number carry over.
    item.done = 0;
    item.orderByColumn = from.orderByColumn;
    item.alias = from.alias;
    to->count = i + 1;
  }
  return to;
}

void tavrel3ExprListDelete(Connection* c, ExprList* list) {
  if (list == nullptr) return;
  for (int i = 0; i < list->count; i++) {
    tavrel3ExprDelete(c, list->items[i].expr);
    tavrel3DbFree(c, list->items[i].name);
  }
  tavrel3DbFree(c, list->items);
  tavrel3DbFree(c, list);
}

// ---- Name lists ----

int tavrel3ArrayAllocate(Connection* c, void** array, int itemSize, int* count, int* allocated) {
  // Returns the index of a zeroed new entry, or -1 with array and counts unchanged, so the caller
  // still owns the old block. Capacity goes 0, 5, 15, 35.
  if (*count >= *allocated) {
    int want = 5 + 2 * *allocated;
    void* grown = tavrel3DbRealloc(c, *array, want * itemSize);
    if (grown == nullptr) return -1;
    *array = grown;
    *allocated = want;
  }
  std::memset(static_cast<char*>(*array) + *count * itemSize, 0, static_cast<std::size_t>(itemSize));
  return (*count)++;
}

IdList* tavrel3IdListAppend(Connection* c, IdList* list, const Token* name) {
  if (list == nullptr) {
    list = static_cast<IdList*>(tavrel3DbMallocZero(c, static_cast<int>(sizeof(IdList))));
    if (list == nullptr) return nullptr;
  }
  // The helper needs a void** and may move the array, so the pointer passes through a local and is
  // written back before the result is examined. On failure it is unchanged, and the list can be
  // deleted normally.
  void* items = list->items;
  int i = tavrel3ArrayAllocate(c, &items, static_cast<int>(sizeof(IdListItem)), &list->count,
                               &list->allocated);
  list->items = static_cast<IdListItem*>(items);
  if (i < 0) {
    tavrel3IdListDelete(c, list);
    return nullptr;
  }
  list->items[i].name = tavrel3NameFromToken(c, name);
  return list;
}

// Ignores case and returns the first match when a name occurs twice. A null list and an unknown
// name both give -1, and entries without a name are skipped.
int tavrel3IdListIndex(const IdList* list, const char* name) {
  if (list == nullptr) return -1;
  for (int i = 0; i < list->count; i++) {
    if (list->items[i].name != nullptr && tavrel3StrICmp(list->items[i].name, name) == 0) return i;
  }
  return -1;
}

IdList* tavrel3IdListDup(Connection* c, const IdList* list) {
  if (list == nullptr) return nullptr;
  auto* to = static_cast<IdList*>(tavrel3DbMallocZero(c, static_cast<int>(sizeof(IdList))));
  if (to == nullptr) return nullptr;
  if (list->count > 0) {
    to->items = static_cast<IdListItem*>(
        tavrel3DbMallocZero(c, list->count * static_cast<int>(sizeof(IdListItem))));
    if (to->items == nullptr) {
      tavrel3DbFree(c, to);
      return nullptr;
    }
  }
  to->allocated = list->count;
  for (int i = 0; i < list->count; i++) {
    to->items[i].name = copyString(c, list->items[i].name);
    to->items[i].index = list->items[i].index;
    to->count = i + 1;
  }
  return to;
}

void tavrel3IdListDelete(Connection* c, IdList* list) {
  if (list == nullptr) return;
  for (int i = 0; i < list->count; i++) tavrel3DbFree(c, list->items[i].name);
  tavrel3DbFree(c, list->items);
  tavrel3DbFree(c, list);
}

// ---- FROM lists ----

static int srcListBytes(int items) {
  // SrcList already contains room for one item, so 1 item needs just the struct and 3 items need
  // two more behind it.
  return static_cast<int>(sizeof(SrcList)) + (items - 1) * static_cast<int>(sizeof(SrcListItem));
}

// Opens extra blank items at position and may move the list, so only the returned pointer is
// valid. Failure shows solely as an unchanged count. With 3 items, extra 2 and position 1, items 2
// and 1 move to 4 and 3, and slots 1 and 2 become blank.
SrcList* tavrel3SrcListEnlarge(Connection* c, SrcList* list, int extra, int position) {
  assert(list != nullptr && extra >= 1 && position >= 0 && position <= list->count);
  if (list->count + extra > list->allocated) {
    int want = list->count + extra;
    if (want > 0x7fff) return list;  // the 16-bit count cannot grow further
    auto* grown = static_cast<SrcList*>(tavrel3DbRealloc(c, list, srcListBytes(want)));
    if (grown == nullptr) return list;  // the allocation failure is recorded on the connection
    list = grown;
    // The 1 added back is the item embedded in SrcList itself. The result is capped because
    // allocated is a 16-bit field.
    int got = (tavrel3DbMallocSize(c, grown) - static_cast<int>(sizeof(SrcList))) /
                  static_cast<int>(sizeof(SrcListItem)) + 1;
    if (got > 0x7fff) got = 0x7fff;
    list->allocated = static_cast<std::int16_t>(got < want ? want : got);
  }
  // Goes from the end backwards so that no item is overwritten before it has moved. The vacated
  // slots must then be cleared, or two items would hold the same pointers and free them twice.
  for (int i = list->count - 1; i >= position; i--) list->items[i + extra] = list->items[i];
  list->count = static_cast<std::int16_t>(list->count + extra);
  std::memset(&list->items[position], 0, sizeof(SrcListItem) * static_cast<std::size_t>(extra));
  // Zero is a real cursor number, so -1 marks an item that tavrel3SrcListAssignCursors still has
  // to number.
  for (int i = position; i < position + extra; i++) list->items[i].cursor = -1;
  return list;
}

SrcList* tavrel3SrcListAppend(Connection* c, SrcList* list, const Token* name1,
                              const Token* name2) {
  if (list == nullptr) {
    list = static_cast<SrcList*>(tavrel3DbMallocZero(c, srcListBytes(1)));
    if (list == nullptr) return nullptr;
    list->allocated = 1;
  }
  int before = list->count;
  list = tavrel3SrcListEnlarge(c, list, 1, list->count);
  // An unchanged count is the only sign that enlarging failed. The list is then freed, so null
  // tells the caller that nothing is left to release.
  if (list->count == before) {
    tavrel3SrcListDelete(c, list);
    return nullptr;
  }
  SrcListItem* item = &list->items[list->count - 1];
  // With two names the first is the database and the second the table; with one, the first is the
  // table.
  if (name2 != nullptr && name2->text != nullptr) {
    item->database = tavrel3NameFromToken(c, name1);
    item->name = tavrel3NameFromToken(c, name2);
  } else {
    item->name = tavrel3NameFromToken(c, name1);
  }
  return list;
}

SrcList* tavrel3SrcListAppendFromTerm(Parse* parse, SrcList* list, const Token* name,
                                      const Token* database, const Token* alias, Select* sub,
                                      Expr* on, IdList* usingList) {
  Connection* c = parse->db;
  // When both tokens carry text, the append stores `name` as the item's database and `database` as
  // its table name, whatever the parameters are called.
  list = tavrel3SrcListAppend(c, list, name, database);
  if (list == nullptr || list->count == 0) {
    // The subquery, ON expression and USING list are taken over in every case, so they are
    // released here when there is no item to hold them.
    tavrel3ExprDelete(c, on);
    tavrel3IdListDelete(c, usingList);
    tavrel3SelectDelete(c, sub);
    return list;
  }
  SrcListItem* item = &list->items[list->count - 1];
  if (alias != nullptr && alias->length > 0) item->alias = tavrel3NameFromToken(c, alias);
  item->select = sub;
  item->on = on;
  item->usingList = usingList;
  return list;
}

void tavrel3SrcListIndexedBy(Parse* parse, SrcList* list, const Token* index) {
  if (list == nullptr || list->count == 0 || index == nullptr) return;
  SrcListItem* item = &list->items[list->count - 1];
  // A null text encodes two cases: length 1 means NOT INDEXED, and any other length means no
  // clause was given. The clause applies to the item appended last.
  if (index->text == nullptr) {
    if (index->length == 1) item->notIndexed = 1;  // NOT INDEXED
  } else {
    item->indexName = tavrel3NameFromToken(parse->db, index);
  }
}

void tavrel3SrcListShiftJoinType(SrcList* list) {
  if (list == nullptr) return;
  // Moves each join type to the following item, from the end so none is lost: L, I, 0 becomes 0,
  // L, I. A second call would shift them again, so it must run once per list.
  for (int i = list->count - 1; i > 0; i--) list->items[i].joinType = list->items[i - 1].joinType;
  if (list->count > 0) list->items[0].joinType = 0;
}

void tavrel3SrcListAssignCursors(Parse* parse, SrcList* list) {
  if (list == nullptr) return;
  for (int i = 0; i < list->count; i++) {
    SrcListItem* item = &list->items[i];
    // An item numbered earlier is skipped together with its subquery. Otherwise a subquery's items
    // are numbered right after it: for t, (SELECT ... FROM u), v starting at 0, t gets 0, the
    // subquery 1, u 2 and v 3.
    if (item->cursor >= 0) continue;
    item->cursor = parse->cursorCount++;
    if (item->select != nullptr) tavrel3SrcListAssignCursors(parse, item->select->from);
  }
}

SrcList* tavrel3SrcListDup(Connection* c, const SrcList* list, int flags) {
  if (list == nullptr) return nullptr;
  // An empty list is still allocated with one slot, because that item is part of the struct.
  int n = list->count > 0 ? list->count : 1;
  auto* to = static_cast<SrcList*>(tavrel3DbMallocZero(c, srcListBytes(n)));
  if (to == nullptr) return nullptr;
  to->allocated = static_cast<std::int16_t>(n);
  for (int i = 0; i < list->count; i++) {
    const SrcListItem& from = list->items[i];
    SrcListItem& item = to->items[i];
    item.database = copyString(c, from.database);
    item.name = copyString(c, from.name);
    item.alias = copyString(c, from.alias);
    item.joinType = from.joinType;
    // The cursor numbers are kept, so column references copied from the same tree still name the
    // right items.
    item.cursor = from.cursor;
    item.indexName = copyString(c, from.indexName);
    item.notIndexed = from.notIndexed;
    item.index = from.index;
    // A copy of a resolved tree (an aliased result column in ORDER BY, say) shares the
    // table: its column references already point at it.
    item.table = from.table;
    if (item.table != nullptr) item.table->refCount++;
    item.select = tavrel3SelectDup(c, from.select, flags);
    item.on = tavrel3ExprDup(c, from.on, flags);
    item.usingList = tavrel3IdListDup(c, from.usingList);
    item.colUsed = from.colUsed;
    to->count = static_cast<std::int16_t>(i + 1);
  }
  return to;
}

void tavrel3SrcListDelete(Connection* c, SrcList* list) {
  if (list == nullptr) return;
  for (int i = 0; i < list->count; i++) {
    SrcListItem* item = &list->items[i];
    tavrel3DbFree(c, item->database);
    tavrel3DbFree(c, item->name);
    tavrel3DbFree(c, item->alias);
    tavrel3DbFree(c, item->indexName);
    // The item holds one reference on its table.
    tavrel3DeleteTable(item->table);
    tavrel3SelectDelete(c, item->select);
    tavrel3ExprDelete(c, item->on);
    tavrel3IdListDelete(c, item->usingList);
  }
  tavrel3DbFree(c, list);
}

int tavrel3JoinType(Parse* parse, const Token* a, const Token* b, const Token* c) {
  struct Keyword {
    const char* word;
    int code;
  };
  static constexpr Keyword kKeywords[] = {
      {"natural", JT_NATURAL},         {"left", JT_LEFT | JT_OUTER},
      {"right", JT_RIGHT | JT_OUTER},  {"full", JT_LEFT | JT_RIGHT | JT_OUTER},
      {"outer", JT_OUTER},             {"inner", JT_INNER},
      {"cross", JT_INNER | JT_CROSS},
  };
  const Token* words[3] = {a, b, c};
  int type = 0;
  // The words combine in any order: NATURAL LEFT OUTER gives JT_NATURAL | JT_LEFT | JT_OUTER. The
  // first null token ends the list, so a later word after a gap would be ignored.
  for (const Token* t : words) {
    if (t == nullptr) break;
    bool found = false;
    for (const Keyword& k : kKeywords) {
      if (tokenEqualsNoCase(t, k.word)) {
        type |= k.code;
        found = true;
        break;
      }
    }
    if (!found) type |= JT_ERROR;
  }
  // INNER and OUTER exclude each other, and since left carries JT_OUTER and cross carries
  // JT_INNER, LEFT CROSS is rejected as well. Errors return JT_INNER, so the caller still receives
  // a usable type.
  if (((type & JT_INNER) && (type & JT_OUTER)) || (type & JT_ERROR)) {
    const Token empty{nullptr, 0, 0};
    tavrel3ErrorMsg(parse, "unknown or unsupported join type: %T %T%s%T", a, b ? b : &empty,
                    c ? " " : "", c ? c : &empty);
    type = JT_INNER;
  } else if (type & JT_RIGHT) {
    tavrel3ErrorMsg(parse, "RIGHT and FULL OUTER JOINs are not currently supported");
    type = JT_INNER;
  }
  return type;
}

// ---- SELECT ----

Select* tavrel3SelectNew(Parse* parse, ExprList* results, SrcList* from, Expr* where,
                         ExprList* groupBy, Expr* having, ExprList* orderBy, int isDistinct,
                         Expr* limit, Expr* offset) {
  Connection* c = parse->db;
  auto* s = static_cast<Select*>(tavrel3DbMallocZero(c, static_cast<int>(sizeof(Select))));
  if (results == nullptr && s != nullptr) {
    results = tavrel3ExprListAppend(parse, nullptr,
                                    tavrel3Expr(c, TK_ALL, nullptr, nullptr, nullptr), nullptr);
  }
  if (s == nullptr || results == nullptr) {
    tavrel3DbFree(c, s);
    tavrel3ExprListDelete(c, results);
    tavrel3SrcListDelete(c, from);
    tavrel3ExprDelete(c, where);
    tavrel3ExprListDelete(c, groupBy);
    tavrel3ExprDelete(c, having);
    tavrel3ExprListDelete(c, orderBy);
    tavrel3ExprDelete(c, limit);
    tavrel3ExprDelete(c, offset);
    return nullptr;
  }
  s->results = results;
  s->from = from;
  s->where = where;
  s->groupBy = groupBy;
  s->having = having;
  s->orderBy = orderBy;
  s->flags = isDistinct ? SF_Distinct : 0;
  s->op = TK_SELECT;
  s->limit = limit;
  s->offset = offset;
  s->ephemeralAddr[0] = s->ephemeralAddr[1] = s->ephemeralAddr[2] = -1;
  return s;
}

Select* tavrel3SelectDup(Connection* c, const Select* s, int flags) {
  if (s == nullptr) return nullptr;
  auto* to = static_cast<Select*>(tavrel3DbMallocZero(c, static_cast<int>(sizeof(Select))));
  if (to == nullptr) return nullptr;
  to->results = tavrel3ExprListDup(c, s->results, flags | EXPRDUP_SPAN);
  to->from = tavrel3SrcListDup(c, s->from, flags);
  to->where = tavrel3ExprDup(c, s->where, flags);
  to->groupBy = tavrel3ExprListDup(c, s->groupBy, flags);
  to->having = tavrel3ExprDup(c, s->having, flags);
  to->orderBy = tavrel3ExprListDup(c, s->orderBy, flags);
  to->op = s->op;
  to->prior = tavrel3SelectDup(c, s->prior, flags);
  to->limit = tavrel3ExprDup(c, s->limit, flags);
  to->offset = tavrel3ExprDup(c, s->offset, flags);
  to->limitRegister = 0;
  to->offsetRegister = 0;
  to->flags = static_cast<std::uint16_t>(s->flags & ~SF_UsesEphemeral);
  to->ephemeralAddr[0] = to->ephemeralAddr[1] = to->ephemeralAddr[2] = -1;
  return to;
}

void tavrel3SelectDelete(Connection* c, Select* s) {
  // A compound is a chain through the prior links: free it iteratively, so a long chain
  // cannot exhaust the C stack.
  while (s != nullptr) {
    Select* prior = s->prior;
    tavrel3ExprListDelete(c, s->results);
    tavrel3SrcListDelete(c, s->from);
    tavrel3ExprDelete(c, s->where);
    tavrel3ExprListDelete(c, s->groupBy);
    tavrel3ExprDelete(c, s->having);
    tavrel3ExprListDelete(c, s->orderBy);
    tavrel3ExprDelete(c, s->limit);
    tavrel3ExprDelete(c, s->offset);
    tavrel3DbFree(c, s);
    s = prior;
  }
}
