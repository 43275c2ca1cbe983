// The tokenizer registry, the "simple" and "porter" tokenizers and "fts3_tokenizer". Token text
// is produced into cursor-owned buffers; nothing here keeps a pointer into the input past close.
#include "fts/fts3_tokenizer.h"

#include <cstring>

#include "main/connection.h"
#include "os/mem.h"
#include "util/printf.h"

namespace {

struct SimpleTokenizer {
  tavrel3_tokenizer base;
  char delim[128];  // nonzero: the ASCII character separates tokens
};
struct SimpleCursor {
  tavrel3_tokenizer_cursor base;
  const char* input;  // borrowed from the caller for the cursor's life
  int bytes;
  int offset;  // next byte to look at
  int position;
  char* token;  // tavrel3_malloc'd; capacity tokenCapacity
  int tokenCapacity;
};
static_assert(std::is_trivial_v<SimpleTokenizer> && std::is_trivial_v<SimpleCursor>);

bool isAsciiAlnum(unsigned char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}
bool isAsciiAlpha(unsigned char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
unsigned char lower(unsigned char ch) { return (ch >= 'A' && ch <= 'Z') ? ch + ('a' - 'A') : ch; }

}  // namespace

// ---- simple ----------------------------------------------------------------------------------

static int simpleCreate(int argc, const char* const* argv, tavrel3_tokenizer** out) {
  *out = nullptr;
  auto* t = static_cast<SimpleTokenizer*>(tavrel3_malloc(sizeof(SimpleTokenizer)));
  if (t == nullptr) return TAVREL_NOMEM;
  std::memset(t, 0, sizeof(*t));
  if (argc >= 2) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(argv[1]); *p; p++) {
      if (*p >= 0x80) {
        tavrel3_free(t);
        return TAVREL_ERROR;
      }
      t->delim[*p] = 1;
    }
  } else {
    for (int i = 1; i < 0x80; i++) t->delim[i] = !isAsciiAlnum(static_cast<unsigned char>(i));
  }
  *out = &t->base;
  return TAVREL_OK;
}

static int simpleDestroy(tavrel3_tokenizer* t) {
  tavrel3_free(t);
  return TAVREL_OK;
}

static int cursorOpen(const char* input, int bytes, tavrel3_tokenizer_cursor** out) {
  *out = nullptr;
  auto* c = static_cast<SimpleCursor*>(tavrel3_malloc(sizeof(SimpleCursor)));
  if (c == nullptr) return TAVREL_NOMEM;
  std::memset(c, 0, sizeof(*c));
  c->input = input ? input : "";
  c->bytes = input == nullptr ? 0 : (bytes < 0 ? static_cast<int>(std::strlen(input)) : bytes);
  *out = &c->base;
  return TAVREL_OK;
}

static int simpleOpen(tavrel3_tokenizer*, const char* input, int bytes,
                      tavrel3_tokenizer_cursor** out) {
  return cursorOpen(input, bytes, out);
}

static int cursorClose(tavrel3_tokenizer_cursor* cursor) {
  auto* c = reinterpret_cast<SimpleCursor*>(cursor);
  tavrel3_free(c->token);
  tavrel3_free(c);
  return TAVREL_OK;
}

static bool growToken(SimpleCursor* c, int length) {
  if (length <= c->tokenCapacity) return true;
  int capacity = length + 20;
  auto* grown = static_cast<char*>(tavrel3_realloc(c->token, capacity));
  if (grown == nullptr) return false;
  c->token = grown;
  c->tokenCapacity = capacity;
  return true;
}

static int simpleNext(tavrel3_tokenizer_cursor* cursor, const char** token, int* bytes,
                      int* start, int* end, int* position) {
  auto* c = reinterpret_cast<SimpleCursor*>(cursor);
  auto* t = reinterpret_cast<SimpleTokenizer*>(cursor->pTokenizer);
  const auto* p = reinterpret_cast<const unsigned char*>(c->input);
  auto isDelim = [t](unsigned char ch) { return ch < 0x80 && t->delim[ch]; };
  while (c->offset < c->bytes) {
    while (c->offset < c->bytes && isDelim(p[c->offset])) c->offset++;
    int first = c->offset;
    while (c->offset < c->bytes && !isDelim(p[c->offset])) c->offset++;
    if (c->offset > first) {
      int n = c->offset - first;
      if (!growToken(c, n)) return TAVREL_NOMEM;
      for (int i = 0; i < n; i++) c->token[i] = static_cast<char>(lower(p[first + i]));
      *token = c->token;
      *bytes = n;
      *start = first;
      *end = c->offset;
      *position = c->position++;
      return TAVREL_OK;
    }
  }
  return TAVREL_DONE;
}

constexpr tavrel3_tokenizer_module simpleModule = {
    .iVersion = 0,
    .xCreate = simpleCreate,
    .xDestroy = simpleDestroy,
    .xOpen = simpleOpen,
    .xClose = cursorClose,
    .xNext = simpleNext,
};

const tavrel3_tokenizer_module* tavrel3Fts3SimpleTokenizer() { return &simpleModule; }

// ---- porter ----------------------------------------------------------------------------------

// Stemming works on the lower-cased word w[0..n): the helpers answer for the prefix w[0..k).
namespace {
struct Word {
  char* w;
  int n;
};
}  // namespace

static bool isConsonant(const char* w, int i) {
  switch (w[i]) {
    case 'a': case 'e': case 'i': case 'o': case 'u':
      return false;
    case 'y':
      return i == 0 || !isConsonant(w, i - 1);
    default:
      return true;
  }
}

// The measure m of w[0..k): the number of vowel-consonant sequences after the optional leading
// consonants.
static int measure(const char* w, int k) {
  int i = 0, m = 0;
  while (i < k && isConsonant(w, i)) i++;
  while (i < k) {
    while (i < k && !isConsonant(w, i)) i++;
    if (i >= k) break;
    while (i < k && isConsonant(w, i)) i++;
    m++;
  }
  return m;
}

static bool hasVowel(const char* w, int k) {
  for (int i = 0; i < k; i++)
    if (!isConsonant(w, i)) return true;
  return false;
}

static bool endsDoubleConsonant(const char* w, int k) {
  return k >= 2 && w[k - 1] == w[k - 2] && isConsonant(w, k - 1);
}

// *o: w[0..k) ends consonant-vowel-consonant and the last is not w, x or y.
static bool endsCvc(const char* w, int k) {
  if (k < 3) return false;
  if (!isConsonant(w, k - 1) || isConsonant(w, k - 2) || !isConsonant(w, k - 3)) return false;
  char ch = w[k - 1];
  return ch != 'w' && ch != 'x' && ch != 'y';
}

static bool endsWith(const Word& word, const char* suffix) {
  int s = static_cast<int>(std::strlen(suffix));
  return word.n >= s && std::memcmp(word.w + word.n - s, suffix, s) == 0;
}

// Replaces the suffix by to (never longer than the suffix in these rules).
static void replaceSuffix(Word* word, const char* suffix, const char* to) {
  int s = static_cast<int>(std::strlen(suffix));
  int t = static_cast<int>(std::strlen(to));
  std::memcpy(word->w + word->n - s, to, t);
  word->n = word->n - s + t;
}

namespace {
struct Rule {
  const char* from;
  const char* to;
};
}  // namespace

// The first rule whose suffix ends the word decides: it applies when the measure of the stem
// before the suffix exceeds minMeasure; later rules are not tried either way.
static void applyRules(Word* word, const Rule* rules, int count, int minMeasure) {
  for (int i = 0; i < count; i++) {
    if (!endsWith(*word, rules[i].from)) continue;
    int stem = word->n - static_cast<int>(std::strlen(rules[i].from));
    if (measure(word->w, stem) > minMeasure) replaceSuffix(word, rules[i].from, rules[i].to);
    return;
  }
}

static void porterStem(Word* word) {
  // Step 1a.
  if (endsWith(*word, "sses")) {
    word->n -= 2;
  } else if (endsWith(*word, "ies")) {
    word->n -= 2;
  } else if (endsWith(*word, "ss")) {
  } else if (endsWith(*word, "s")) {
    word->n -= 1;
  }
  // Step 1b.
  bool extra = false;
  if (endsWith(*word, "eed")) {
    if (measure(word->w, word->n - 3) > 0) word->n -= 1;
  } else if (endsWith(*word, "ed") && hasVowel(word->w, word->n - 2)) {
    word->n -= 2;
    extra = true;
  } else if (endsWith(*word, "ing") && hasVowel(word->w, word->n - 3)) {
    word->n -= 3;
    extra = true;
  }
  if (extra) {
    if (endsWith(*word, "at") || endsWith(*word, "bl") || endsWith(*word, "iz")) {
      word->w[word->n++] = 'e';
    } else if (endsDoubleConsonant(word->w, word->n)) {
      char ch = word->w[word->n - 1];
      if (ch != 'l' && ch != 's' && ch != 'z') word->n--;
    } else if (measure(word->w, word->n) == 1 && endsCvc(word->w, word->n)) {
      word->w[word->n++] = 'e';
    }
  }
  // Step 1c.
  if (endsWith(*word, "y") && hasVowel(word->w, word->n - 1)) word->w[word->n - 1] = 'i';
  // Step 2 (longest suffixes first where one ends another).
  static const Rule step2[] = {
      {"ational", "ate"}, {"tional", "tion"}, {"enci", "ence"},   {"anci", "ance"},
      {"izer", "ize"},    {"logi", "log"},    {"bli", "ble"},     {"alli", "al"},
      {"entli", "ent"},   {"eli", "e"},       {"ousli", "ous"},   {"ization", "ize"},
      {"ation", "ate"},   {"ator", "ate"},    {"alism", "al"},    {"iveness", "ive"},
      {"fulness", "ful"}, {"ousness", "ous"}, {"aliti", "al"},    {"iviti", "ive"},
      {"biliti", "ble"},
  };
  applyRules(word, step2, sizeof step2 / sizeof step2[0], 0);
  // Step 3.
  static const Rule step3[] = {
      {"icate", "ic"}, {"ative", ""}, {"alize", "al"}, {"iciti", "ic"},
      {"ical", "ic"},  {"ful", ""},   {"ness", ""},
  };
  applyRules(word, step3, sizeof step3 / sizeof step3[0], 0);
  // Step 4: removal when m > 1; "ion" only after s or t.
  static const char* const step4[] = {"al",  "ance", "ence", "er",  "ic",  "able", "ible",
                                      "ant", "ement", "ment", "ent", "ion", "ou",   "ism",
                                      "ate", "iti",  "ous",  "ive", "ize"};
  for (const char* suffix : step4) {
    if (!endsWith(*word, suffix)) continue;
    // "ement", "ment" and "ent" share endings: only the longest one present is considered.
    int stem = word->n - static_cast<int>(std::strlen(suffix));
    if (std::strcmp(suffix, "ion") == 0) {
      if (stem < 1 || (word->w[stem - 1] != 's' && word->w[stem - 1] != 't')) continue;
    }
    if (measure(word->w, stem) > 1) word->n = stem;
    break;
  }
  // Step 5a.
  if (endsWith(*word, "e")) {
    int m = measure(word->w, word->n - 1);
    if (m > 1 || (m == 1 && !endsCvc(word->w, word->n - 1))) word->n--;
  }
  // Step 5b.
  if (measure(word->w, word->n) > 1 && endsDoubleConsonant(word->w, word->n) &&
      word->w[word->n - 1] == 'l') {
    word->n--;
  }
}

// Writes the term of input[0..n) to out (capacity >= n) and returns its length.
static int porterTerm(const unsigned char* input, int n, char* out) {
  bool allLetters = true, hasDigit = false;
  for (int i = 0; i < n; i++) {
    if (!isAsciiAlpha(input[i])) allLetters = false;
    if (input[i] >= '0' && input[i] <= '9') hasDigit = true;
  }
  for (int i = 0; i < n; i++) out[i] = static_cast<char>(lower(input[i]));
  if (n < 3 || n > 20 || !allLetters) {
    int limit = hasDigit ? 3 : 10;
    if (n > 2 * limit) {
      std::memmove(out + limit, out + n - limit, limit);
      n = 2 * limit;
    }
    return n;
  }
  Word word{out, n};
  porterStem(&word);
  return word.n;
}

static int porterCreate(int, const char* const*, tavrel3_tokenizer** out) {
  *out = static_cast<tavrel3_tokenizer*>(tavrel3_malloc(sizeof(tavrel3_tokenizer)));
  if (*out == nullptr) return TAVREL_NOMEM;
  std::memset(*out, 0, sizeof(**out));
  return TAVREL_OK;
}

static int porterNext(tavrel3_tokenizer_cursor* cursor, const char** token, int* bytes,
                      int* start, int* end, int* position) {
  auto* c = reinterpret_cast<SimpleCursor*>(cursor);
  const auto* p = reinterpret_cast<const unsigned char*>(c->input);
  auto inToken = [](unsigned char ch) { return ch >= 0x80 || isAsciiAlnum(ch); };
  while (c->offset < c->bytes && !inToken(p[c->offset])) c->offset++;
  if (c->offset >= c->bytes) return TAVREL_DONE;
  int first = c->offset;
  while (c->offset < c->bytes && inToken(p[c->offset])) c->offset++;
  int n = c->offset - first;
  // Step 1b may add an "e" after removing "ed" or "ing": never more than the input length.
  if (!growToken(c, n)) return TAVREL_NOMEM;
  *bytes = porterTerm(p + first, n, c->token);
  *token = c->token;
  *start = first;
  *end = c->offset;
  *position = c->position++;
  return TAVREL_OK;
}

constexpr tavrel3_tokenizer_module porterModule = {
    .iVersion = 0,
    .xCreate = porterCreate,
    .xDestroy = simpleDestroy,
    .xOpen = simpleOpen,
    .xClose = cursorClose,
    .xNext = porterNext,
};

const tavrel3_tokenizer_module* tavrel3Fts3PorterTokenizer() { return &porterModule; }

// ---- registry --------------------------------------------------------------------------------

static bool registryAdd(Fts3Registry* r, const char* name, const tavrel3_tokenizer_module* m) {
  void* data = const_cast<tavrel3_tokenizer_module*>(m);
  int length = static_cast<int>(std::strlen(name)) + 1;
  return tavrel3Fts3HashInsert(&r->modules, name, length, data) != data;
}

Fts3Registry* tavrel3Fts3RegistryCreate() {
  auto* r = static_cast<Fts3Registry*>(tavrel3_malloc(sizeof(Fts3Registry)));
  if (r == nullptr) return nullptr;
  tavrel3Fts3HashInit(&r->modules, true);
  if (!registryAdd(r, "simple", &simpleModule) || !registryAdd(r, "porter", &porterModule)) {
    tavrel3Fts3RegistryFree(r);
    return nullptr;
  }
  return r;
}

void tavrel3Fts3RegistryFree(void* registry) {
  auto* r = static_cast<Fts3Registry*>(registry);
  if (r == nullptr) return;
  tavrel3Fts3HashClear(&r->modules);
  tavrel3_free(r);
}

const tavrel3_tokenizer_module* tavrel3Fts3RegistryFind(const Fts3Registry* r, const char* name,
                                                        int nameLength) {
  // Keys carry their NUL: look the name up with one.
  char buffer[128];
  if (nameLength + 1 > static_cast<int>(sizeof buffer)) return nullptr;
  std::memcpy(buffer, name, nameLength);
  buffer[nameLength] = 0;
  return static_cast<const tavrel3_tokenizer_module*>(
      tavrel3Fts3HashFind(&r->modules, buffer, nameLength + 1));
}

bool tavrel3Fts3RegistryHolds(const Fts3Registry* r, const tavrel3_tokenizer_module* module) {
  for (Fts3HashElem* e = r->modules.first; e != nullptr; e = e->next) {
    if (e->data == module) return true;
  }
  return false;
}

int tavrel3Fts3TokenizerCreate(const tavrel3_tokenizer_module* module, int argc,
                               const char* const* argv, tavrel3_tokenizer** out) {
  int rc = module->xCreate(argc, argv, out);
  if (rc != TAVREL_OK) {
    *out = nullptr;
    return rc;
  }
  (*out)->pModule = module;
  return TAVREL_OK;
}

// fts3_tokenizer(name) answers the module pointer registered under name as a blob of the
// pointer's bytes; fts3_tokenizer(name, blob) registers the module held in blob under name.
// A pointer is only accepted when the registry already holds that module under some name: SQL
// text can then alias and re-register tokenizers, but never make the engine call through an
// address it did not hand out.
static void tokenizerFunc(tavrel3_context* ctx, int argc, tavrel3_value** argv) {
  auto* r = static_cast<Fts3Registry*>(tavrel3_user_data(ctx));
  const char* name = reinterpret_cast<const char*>(tavrel3_value_text(argv[0]));
  int nameLength = tavrel3_value_bytes(argv[0]);
  if (name == nullptr) {
    name = "";
    nameLength = 0;
  }
  const tavrel3_tokenizer_module* module = nullptr;
  if (argc == 2) {
    const void* blob = tavrel3_value_blob(argv[1]);
    if (blob == nullptr || tavrel3_value_bytes(argv[1]) != static_cast<int>(sizeof(module))) {
      tavrel3_result_error(ctx, "argument type mismatch", -1);
      return;
    }
    std::memcpy(&module, blob, sizeof(module));
    if (!tavrel3Fts3RegistryHolds(r, module)) {
      tavrel3_result_error(ctx, "argument type mismatch", -1);
      return;
    }
    char* key = static_cast<char*>(tavrel3_malloc(nameLength + 1));
    if (key == nullptr) {
      tavrel3_result_error(ctx, "out of memory", -1);
      return;
    }
    std::memcpy(key, name, nameLength);
    key[nameLength] = 0;
    void* data = const_cast<tavrel3_tokenizer_module*>(module);
    void* old = tavrel3Fts3HashInsert(&r->modules, key, nameLength + 1, data);
    tavrel3_free(key);
    // Insert answers data itself when it could not allocate; a replacement by the same module
    // answers it too, which the look-up tells apart.
    if (old == data && tavrel3Fts3RegistryFind(r, name, nameLength) != module) {
      tavrel3_result_error(ctx, "out of memory", -1);
      return;
    }
  } else {
    module = tavrel3Fts3RegistryFind(r, name, nameLength);
    if (module == nullptr) {
      char* message = tavrel3_mprintf("unknown tokenizer: %s", name);
      tavrel3_result_error(ctx, message ? message : "out of memory", -1);
      tavrel3_free(message);
      return;
    }
  }
  tavrel3_result_blob(ctx, &module, sizeof(module), TAVREL_TRANSIENT);
}

int tavrel3Fts3RegisterTokenizerFunction(Connection* c, Fts3Registry* r) {
  int rc = tavrel3_create_function(c, "fts3_tokenizer", 1, TAVREL_ANY, r, tokenizerFunc, nullptr,
                                   nullptr);
  if (rc == TAVREL_OK) {
    rc = tavrel3_create_function(c, "fts3_tokenizer", 2, TAVREL_ANY, r, tokenizerFunc, nullptr,
                                 nullptr);
  }
  return rc;
}
