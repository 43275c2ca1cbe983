// The built-in tokenizers through their module records: token bytes, offsets and positions of
// "simple" (default and custom delimiters) and the stems "porter" produces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fts/fts3_tokenizer.h"

namespace {

// Runs tokenizer modules, their registry and the hash table on small inputs with known results.
// tokenize takes a module through its whole life: create the tokenizer, open a cursor, step it to
// the end, then close the cursor before destroying the tokenizer it points to. stem narrows that
// to a single word. start and end are byte offsets into the input, end exclusive, while text is
// what the module made of those bytes.
struct Tok {
  std::string text;
  int start, end, position;
  bool operator==(const Tok&) const = default;
};

std::vector<Tok> tokenize(const tavrel3_tokenizer_module* m, const std::string& input,
                          std::vector<const char*> args = {}) {
  tavrel3_tokenizer* t = nullptr;
  EXPECT_EQ(TAVREL_OK, tavrel3Fts3TokenizerCreate(m, static_cast<int>(args.size()), args.data(), &t));
  std::vector<Tok> out;
  if (t == nullptr) return out;
  tavrel3_tokenizer_cursor* c = nullptr;
  EXPECT_EQ(TAVREL_OK, m->xOpen(t, input.data(), static_cast<int>(input.size()), &c));
  // xNext gets only the cursor, so the caller links it to its tokenizer before the first step.
  c->pTokenizer = t;
  const char* token;
  int bytes, start, end, position;
  // Any code but TAVREL_OK ends the loop, so an error here shows only as missing tokens.
  while (m->xNext(c, &token, &bytes, &start, &end, &position) == TAVREL_OK) {
    out.push_back({std::string(token, bytes), start, end, position});
  }
  m->xClose(c);
  m->xDestroy(t);
  return out;
}

std::string stem(const std::string& word) {
  auto toks = tokenize(tavrel3Fts3PorterTokenizer(), word);
  // A word that splits gives text such as <2 tokens>, which matches no expected stem and shows the
  // count in the failure message.
  return toks.size() == 1 ? toks[0].text : "<" + std::to_string(toks.size()) + " tokens>";
}

TEST(SimpleTokenizerTest, SplitsOnNonAlphanumericsAndFoldsCase) {
  std::vector<Tok> expected = {{"hello", 0, 5, 0}, {"world", 7, 12, 1}};
  EXPECT_EQ(expected, tokenize(tavrel3Fts3SimpleTokenizer(), "Hello, World!"));
  // Bytes >= 0x80 belong to tokens and are copied as they are.
  std::vector<Tok> utf8 = {{"caf\xc3\xa9", 0, 5, 0}, {"x1", 6, 8, 1}};
  EXPECT_EQ(utf8, tokenize(tavrel3Fts3SimpleTokenizer(), "Caf\xc3\xa9 X1"));
  EXPECT_TRUE(tokenize(tavrel3Fts3SimpleTokenizer(), " ,;!").empty());
  EXPECT_TRUE(tokenize(tavrel3Fts3SimpleTokenizer(), "").empty());
}

TEST(SimpleTokenizerTest, SecondArgumentGivesTheDelimiters) {
  // The given list replaces the default delimiters: with only a semicolon in it, the space and the
  // comma stay inside tokens, and the semicolon at offset 3 separates 0..3 from 4..7.
  std::vector<Tok> expected = {{"a b", 0, 3, 0}, {"c,d", 4, 7, 1}};
  EXPECT_EQ(expected, tokenize(tavrel3Fts3SimpleTokenizer(), "A B;c,d", {"x", ";"}));
  tavrel3_tokenizer* t = nullptr;
  // A delimiter byte of 0x80 or above is refused, and no tokenizer is left for the caller to
  // destroy.
  const char* bad[] = {"x", "\xc3\xa9"};
  EXPECT_EQ(TAVREL_ERROR, tavrel3Fts3TokenizerCreate(tavrel3Fts3SimpleTokenizer(), 2, bad, &t));
  EXPECT_EQ(nullptr, t);
}

TEST(SimpleTokenizerTest, NulTerminatedAndNullInput) {
  const tavrel3_tokenizer_module* m = tavrel3Fts3SimpleTokenizer();
  tavrel3_tokenizer* t = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3Fts3TokenizerCreate(m, 0, nullptr, &t));
  // Length -1 means the text ends at its NUL, and null text gives no tokens. The casts give both
  // list elements one type, which the braces in the loop need.
  for (const char* input : {static_cast<const char*>("one two"), static_cast<const char*>(nullptr)}) {
    tavrel3_tokenizer_cursor* c = nullptr;
    ASSERT_EQ(TAVREL_OK, m->xOpen(t, input, -1, &c));
    c->pTokenizer = t;
    int n = 0;
    const char* token;
    int bytes, start, end, position;
    while (m->xNext(c, &token, &bytes, &start, &end, &position) == TAVREL_OK) n++;
    EXPECT_EQ(input ? 2 : 0, n);
    m->xClose(c);
  }
  m->xDestroy(t);
}

TEST(PorterTokenizerTest, StemsWords) {
  // Each stem is the outcome of all steps, not just the one it is listed under: agreed becomes
  // agree in step 1b and then loses an e in step 5, giving agre.
  struct Case {
    const char* word;
    const char* stem;
  } cases[] = {
      // step 1a
      {"caresses", "caress"}, {"ponies", "poni"}, {"caress", "caress"}, {"cats", "cat"},
      // step 1b
      {"feed", "feed"}, {"agreed", "agre"}, {"plastered", "plaster"}, {"bled", "bled"},
      {"motoring", "motor"}, {"sing", "sing"}, {"conflated", "conflat"}, {"troubled", "troubl"},
      {"sized", "size"}, {"hopping", "hop"}, {"tanned", "tan"}, {"falling", "fall"},
      {"hissing", "hiss"}, {"fizzed", "fizz"}, {"failing", "fail"}, {"filing", "file"},
      {"running", "run"},
      // step 1c
      {"happy", "happi"}, {"sky", "sky"},
      // step 2
      {"relational", "relat"}, {"conditional", "condit"}, {"rational", "ration"},
      {"valenci", "valenc"}, {"digitizer", "digit"}, {"conformabli", "conform"},
      {"radicalli", "radic"}, {"differentli", "differ"}, {"vileli", "vile"},
      {"analogousli", "analog"}, {"vietnamization", "vietnam"}, {"predication", "predic"},
      {"operator", "oper"}, {"feudalism", "feudal"}, {"decisiveness", "decis"},
      {"hopefulness", "hope"}, {"callousness", "callous"}, {"formaliti", "formal"},
      {"sensitiviti", "sensit"}, {"sensibiliti", "sensibl"}, {"archaeologi", "archaeolog"},
      // step 3
      {"triplicate", "triplic"}, {"formative", "form"}, {"formalize", "formal"},
      {"electriciti", "electr"}, {"electrical", "electr"}, {"hopeful", "hope"},
      {"goodness", "good"},
      // step 4
      {"revival", "reviv"}, {"allowance", "allow"}, {"inference", "infer"},
      {"airliner", "airlin"}, {"gyroscopic", "gyroscop"}, {"adjustable", "adjust"},
      {"defensible", "defens"}, {"irritant", "irrit"}, {"replacement", "replac"},
      {"adjustment", "adjust"}, {"dependent", "depend"}, {"adoption", "adopt"},
      {"homologou", "homolog"}, {"communism", "commun"}, {"activate", "activ"},
      {"angulariti", "angular"}, {"homologous", "homolog"}, {"effective", "effect"},
      {"bowdlerize", "bowdler"},
      // step 5
      {"probate", "probat"}, {"rate", "rate"}, {"cease", "ceas"}, {"controll", "control"},
      {"roll", "roll"},
      // not stemmed: short, long, digits, case folded
      {"Is", "is"}, {"RUNNING", "run"}, {"abc123", "abc123"},
      {"abcdefghijklmnopqrstu", "abcdefghijlmnopqrstu"},
      {"abcdefghij0123456789ab", "abc9ab"},
  };
  // Among the last rows, the 21 letters keep their first ten and last ten, dropping the k, and the
  // 22-byte word with digits keeps three at each end, abc and 9ab.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(c.stem, stem(c.word));
  }
}

TEST(PorterTokenizerTest, OffsetsAndPositionsFollowTheInput) {
  // The text is the stem, but the offsets still span the whole word: run covers bytes 2 to 9,
  // where running stood.
  std::vector<Tok> expected = {{"run", 2, 9, 0}, {"dog", 11, 15, 1}};
  EXPECT_EQ(expected, tokenize(tavrel3Fts3PorterTokenizer(), "- running, dogs."));
}

TEST(TokenizerRegistryTest, HoldsTheBuiltInsByName) {
  Fts3Registry* r = tavrel3Fts3RegistryCreate();
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(tavrel3Fts3SimpleTokenizer(), tavrel3Fts3RegistryFind(r, "simple", 6));
  EXPECT_EQ(tavrel3Fts3PorterTokenizer(), tavrel3Fts3RegistryFind(r, "porter", 6));
  EXPECT_EQ(nullptr, tavrel3Fts3RegistryFind(r, "Simple", 6));
  EXPECT_EQ(nullptr, tavrel3Fts3RegistryFind(r, "simp", 4));
  EXPECT_TRUE(tavrel3Fts3RegistryHolds(r, tavrel3Fts3PorterTokenizer()));
  // The address of an int is no module record, so the check must compare pointers and not read
  // through this one.
  int local = 0;
  EXPECT_FALSE(tavrel3Fts3RegistryHolds(r, reinterpret_cast<tavrel3_tokenizer_module*>(&local)));
  tavrel3Fts3RegistryFree(r);
}

TEST(Fts3HashTest, InsertReplaceRemoveAndGrow) {
  Fts3Hash h;
  tavrel3Fts3HashInit(&h, true);
  std::vector<std::string> keys;
  int values[100];
  for (int i = 0; i < 100; i++) {
    keys.push_back("key" + std::to_string(i));
    // Insert returns the value it displaced, null for a new key. keys may reallocate as it grows,
    // so the table must not rely on the character pointers passed earlier.
    EXPECT_EQ(nullptr, tavrel3Fts3HashInsert(&h, keys[i].data(), (int)keys[i].size(), &values[i]));
  }
  EXPECT_EQ(100, h.count);
  EXPECT_EQ(128, h.bucketCount);
  for (int i = 0; i < 100; i++) EXPECT_EQ(&values[i], tavrel3Fts3HashFind(&h, keys[i].data(), (int)keys[i].size()));
  EXPECT_EQ(nullptr, tavrel3Fts3HashFind(&h, "KEY1", 4));  // no case folding
  EXPECT_EQ(&values[5], tavrel3Fts3HashInsert(&h, "key5", 4, &values[6]));
  EXPECT_EQ(&values[6], tavrel3Fts3HashFind(&h, "key5", 4));
  // Inserting null removes the key and returns the value it had.
  EXPECT_EQ(&values[6], tavrel3Fts3HashInsert(&h, "key5", 4, nullptr));
  EXPECT_EQ(nullptr, tavrel3Fts3HashFind(&h, "key5", 4));
  EXPECT_EQ(99, h.count);
  // The list from h.first links the elements of the whole table, so its length must agree with
  // count after the removal.
  int n = 0;
  for (Fts3HashElem* e = h.first; e; e = e->next) n++;
  EXPECT_EQ(99, n);
  tavrel3Fts3HashClear(&h);
}

}  // namespace
