// The index encodings: the module's varints, doclists and position lists of each kind, the
// doclist operations, and damaged lists refused as corrupt.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fts/fts3_int.h"

namespace {

// Builds encoded lists from plain entries, runs the list operations on the bytes and reads the
// results back, so that expectations are written as docids and (column, position) pairs. encode
// drives the writers, decode walks the readers and returns their code, and decoded adds the demand
// that the walk succeeds. Entries are given in ascending docid, column and position, because
// docids and positions are stored as differences.
struct Entry {
  std::int64_t docid;
  std::vector<std::pair<int, int>> positions;  // (column, position)
  bool operator==(const Entry&) const = default;
};

std::string encode(int kind, const std::vector<Entry>& entries) {
  Fts3Buf b = {};
  DLWriter w;
  dlwInit(&w, kind, &b);
  for (const Entry& e : entries) {
    dlwAdd(&w, e.docid);
    // The offsets are computed from the position, so position 4 gets 40 and 43, and decode can
    // check them without Entry having to carry them.
    for (auto [c, p] : e.positions) plwAdd(&w, c, p, p * 10, p * 10 + 3);
    plwTerminate(&w);
  }
  // The buffer starts zeroed, so data can still be null when nothing was written.
  std::string s(b.data ? b.data : "", b.n);
  fts3BufFree(&b);
  return s;
}

int decode(int kind, const std::string& s, std::vector<Entry>* out) {
  out->clear();
  DLReader r;
  int rc = dlrInit(&r, kind, s.data(), static_cast<int>(s.size()));
  while (rc == TAVREL_OK && !dlrAtEnd(&r)) {
    Entry e{r.docid, {}};
    if (kind != DL_DOCIDS) {
      PLReader pl;
      rc = plrInit(&pl, kind, r.positions, r.positionsLength);
      while (rc == TAVREL_OK && !pl.atEnd) {
        e.positions.push_back({pl.column, pl.position});
        if (kind == DL_POSITIONS_OFFSETS) {
          EXPECT_EQ(pl.position * 10, pl.startOffset);
          EXPECT_EQ(pl.position * 10 + 3, pl.endOffset);
        }
        rc = plrStep(&pl);
      }
    }
    // The entry is kept even when its position list failed, so after an error the last element may
    // be incomplete. The check before dlrStep keeps that error from being overwritten.
    out->push_back(e);
    if (rc == TAVREL_OK) rc = dlrStep(&r);
  }
  return rc;
}

std::vector<Entry> decoded(int kind, const std::string& s) {
  std::vector<Entry> out;
  EXPECT_EQ(TAVREL_OK, decode(kind, s, &out));
  return out;
}

TEST(Fts3VarintTest, RoundTripsAndRefusesOverlongForms) {
  // Each byte carries seven bits: 127 fits in one byte and 128 needs two, 1 << 56 has 57
  // significant bits and takes nine, and all 64 bits take ten.
  const std::uint64_t values[] = {0, 1, 127, 128, 16383, 16384, (1ull << 35) - 1, 1ull << 56,
                                  ~0ull};
  const int lengths[] = {1, 1, 1, 2, 2, 3, 5, 9, 10};
  for (int i = 0; i < 9; i++) {
    SCOPED_TRACE(values[i]);
    char buf[FTS3_VARINT_MAX];
    int n = fts3PutVarint(buf, values[i]);
    EXPECT_EQ(lengths[i], n);
    std::uint64_t v;
    EXPECT_EQ(n, fts3GetVarint(buf, buf + n, &v));
    EXPECT_EQ(values[i], v);
    EXPECT_EQ(0, fts3GetVarint(buf, buf + n - 1, &v));  // cut short
  }
  // Ten bytes with the continuation bit and a final 0 make an eleven-byte form. The whole array is
  // within the limit, so the refusal is for length and not for a cut.
  char eleven[11];
  for (char& c : eleven) c = static_cast<char>(0x80);
  eleven[10] = 0;
  std::uint64_t v;
  EXPECT_EQ(0, fts3GetVarint(eleven, eleven + 11, &v));
}

TEST(Fts3DocListTest, EachKindRoundTrips) {
  std::vector<Entry> entries = {{3, {{0, 0}, {0, 4}, {2, 1}}}, {7, {{1, 2}}}, {1000000, {{0, 9}}}};
  for (int kind : {DL_POSITIONS, DL_POSITIONS_OFFSETS}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(entries, decoded(kind, encode(kind, entries)));
  }
  std::vector<Entry> docids = {{3, {}}, {7, {}}, {1000000, {}}};
  EXPECT_EQ(docids, decoded(DL_DOCIDS, encode(DL_DOCIDS, entries)));
  // The layout of kind 1: delta docid, positions as delta + 2, 1 and a column, 0 at the end.
  EXPECT_EQ(std::string("\x03\x02\x06\x01\x02\x03\x00\x04\x01\x01\x04\x00", 12),
            encode(DL_POSITIONS, {{3, {{0, 0}, {0, 4}, {2, 1}}}, {7, {{1, 2}}}}));
}

TEST(Fts3DocListTest, DamagedListsAreCorrupt) {
  // The bytes are 03 03 00 for docid 3 and 02 04 00 for docid 5, so cuts 1, 2, 4 and 5 fall inside
  // an entry.
  std::string good = encode(DL_POSITIONS, {{3, {{0, 1}}}, {5, {{0, 2}}}});
  std::vector<Entry> out;
  for (size_t cut = 1; cut < good.size(); cut++) {
    if (cut == 3) continue;  // the end of the first entry: a shorter valid list
    SCOPED_TRACE(cut);
    EXPECT_EQ(TAVREL_CORRUPT, decode(DL_POSITIONS, good.substr(0, cut), &out));
  }
  // A second entry with the same docid (delta 0).
  EXPECT_EQ(TAVREL_CORRUPT, decode(DL_DOCIDS, std::string("\x03\x00", 2), &out));
}

TEST(Fts3DocListTest, MergeLetsTheLastInputWin) {
  std::string older = encode(DL_POSITIONS, {{1, {{0, 1}}}, {2, {{0, 2}}}, {4, {{0, 4}}}});
  // An empty position list marks docid 2 as deleted. Docid 4 is in both inputs and must end with
  // position 7 alone, since the later list replaces the earlier one and is not joined to it.
  std::string newer = encode(DL_POSITIONS, {{2, {}}, {3, {{1, 3}}}, {4, {{0, 7}}}});
  DocList inputs[] = {{older.data(), (int)older.size()}, {newer.data(), (int)newer.size()}};
  Fts3Buf out = {};
  ASSERT_EQ(TAVREL_OK, docListMerge(&out, inputs, 2));
  std::string merged(out.data, out.n);
  std::vector<Entry> expected = {{1, {{0, 1}}}, {2, {}}, {3, {{1, 3}}}, {4, {{0, 7}}}};
  EXPECT_EQ(expected, decoded(DL_POSITIONS, merged));
  // Trimming drops the deletion marker and, for one column, the documents without it.
  Fts3Buf trimmed = {};
  ASSERT_EQ(TAVREL_OK, docListTrim(DL_POSITIONS, out.data, out.n, -1, DL_POSITIONS, &trimmed));
  expected = {{1, {{0, 1}}}, {3, {{1, 3}}}, {4, {{0, 7}}}};
  EXPECT_EQ(expected, decoded(DL_POSITIONS, std::string(trimmed.data, trimmed.n)));
  fts3BufReset(&trimmed);
  ASSERT_EQ(TAVREL_OK, docListTrim(DL_POSITIONS, out.data, out.n, 1, DL_DOCIDS, &trimmed));
  EXPECT_EQ((std::vector<Entry>{{3, {}}}), decoded(DL_DOCIDS, std::string(trimmed.data, trimmed.n)));
  fts3BufFree(&out);
  fts3BufFree(&trimmed);
}

// Surviving positions are those of the right-hand list. In docid 1, column 0 has the adjacent pair
// 2 and 3, while column 1 has 5 and 9, four apart: too far for NEAR/2, near enough for NEAR/4.
// Docid 3 has its right-hand position first, 7 against 10, so it matches only where order does not
// matter.
TEST(Fts3DocListTest, PhraseMergeAdjacentAndNear) {
  std::string left = encode(DL_POSITIONS, {{1, {{0, 2}, {1, 5}}}, {2, {{0, 1}}}, {3, {{0, 10}}}});
  std::string right = encode(DL_POSITIONS, {{1, {{0, 3}, {1, 9}}}, {2, {{0, 5}}}, {3, {{0, 7}}}});
  struct Case {
    int a, b;
    std::vector<Entry> expected;
  } cases[] = {
      {0, 0, {{1, {{0, 3}}}}},                               // adjacent only
      {3, 2, {{1, {{0, 3}}}, {3, {{0, 7}}}}},                // NEAR/2: 1 -> 3; 10 before 7
      {5, 2, {{1, {{0, 3}, {1, 9}}}, {2, {{0, 5}}}, {3, {{0, 7}}}}},  // NEAR/4
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    Fts3Buf out = {};
    ASSERT_EQ(TAVREL_OK, docListPhraseMerge(left.data(), (int)left.size(), right.data(),
                                            (int)right.size(), c.a, c.b, DL_POSITIONS, &out));
    EXPECT_EQ(c.expected, decoded(DL_POSITIONS, std::string(out.data ? out.data : "", out.n)));
    fts3BufFree(&out);
  }
}

TEST(Fts3DocListTest, BooleanMergesAndUnion) {
  std::string a = encode(DL_POSITIONS, {{1, {{0, 1}}}, {3, {{0, 2}}}, {5, {{0, 3}}}});
  std::string b = encode(DL_DOCIDS, {{3, {}}, {4, {}}, {5, {}}});
  // Each operand is passed with its own kind, positions on the left and bare docids on the right,
  // yet the output is read as bare docids.
  auto run = [&](int (*op)(int, const char*, int, int, const char*, int, Fts3Buf*)) {
    Fts3Buf out = {};
    EXPECT_EQ(TAVREL_OK, op(DL_POSITIONS, a.data(), (int)a.size(), DL_DOCIDS, b.data(), (int)b.size(), &out));
    std::vector<std::int64_t> ids;
    for (const Entry& e : decoded(DL_DOCIDS, std::string(out.data ? out.data : "", out.n))) ids.push_back(e.docid);
    fts3BufFree(&out);
    return ids;
  };
  EXPECT_EQ((std::vector<std::int64_t>{3, 5}), run(docListAndMerge));
  EXPECT_EQ((std::vector<std::int64_t>{1, 3, 4, 5}), run(docListOrMerge));
  EXPECT_EQ((std::vector<std::int64_t>{1}), run(docListExceptMerge));

  // For docid 1 the pair (0, 4) is in both lists and must come out once, after (0, 2). Docid 2
  // keeps its empty list, unlike in docListTrim.
  std::string x = encode(DL_POSITIONS, {{1, {{0, 4}, {1, 0}}}, {2, {}}});
  std::string y = encode(DL_POSITIONS, {{1, {{0, 2}, {0, 4}}}, {3, {{0, 1}}}});
  Fts3Buf out = {};
  ASSERT_EQ(TAVREL_OK, docListUnion(x.data(), (int)x.size(), y.data(), (int)y.size(), &out));
  std::vector<Entry> expected = {{1, {{0, 2}, {0, 4}, {1, 0}}}, {2, {}}, {3, {{0, 1}}}};
  EXPECT_EQ(expected, decoded(DL_POSITIONS, std::string(out.data, out.n)));
  fts3BufFree(&out);
}

}  // namespace
