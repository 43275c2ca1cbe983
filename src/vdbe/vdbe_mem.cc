// Value cell operations. Every routine keeps the ownership invariant of vdbe_mem.h; a failed
// allocation leaves a cell that can still be released (NULL, or its previous value).
#include "vdbe/vdbe_mem.h"

#include <cmath>
#include <cstring>
#include <string_view>

#include "main/tavrel3.h"
#include "btree/btree.h"
#include "os/mem.h"
#include "parse/parse_tree.h"
#include "parse/token_codes.h"
#include "util/printf.h"
#include "util/util.h"
#include "vdbe/vdbe_int.h"
#include "vdbe/vdbe.h"

// Tells whether a destructor is the allocator's own free. tavrel3VdbeMemSetStr uses the answer to
// adopt such bytes as zMalloc, where they can later be reused or regrown instead of being handed
// to a callback.
static bool isDbFree(void (*destructor)(void*)) {
  return destructor == reinterpret_cast<void (*)(void*)>(tavrel3Free);
}

// A cell without a connection falls back to the compiled-in limit; the temporary cells in
// tavrel3MemCompare are of that kind.
int tavrel3VdbeMemLengthLimit(const Mem* m) {
  return m->db != nullptr ? m->db->limits[TAVREL_LIMIT_LENGTH] : kDefaultLengthLimit;
}

// Derives the type code from the flags by precedence: Null first, then Int before Real before Str,
// and blob for whatever is left. A cell marked both Int and Real, as tavrel3VdbeIntegerAffinity
// leaves 3.0, therefore reports an integer. Affinity and stringify steps change flags without
// refreshing the type, so run this before reading it.
void tavrel3VdbeMemStoreType(Mem* m) {
  int flags = m->flags;
  if (flags & MEM_Null) {
    m->type = TAVREL_NULL;
  } else if (flags & MEM_Int) {
    m->type = TAVREL_INTEGER;
  } else if (flags & MEM_Real) {
    m->type = TAVREL_FLOAT;
  } else if (flags & MEM_Str) {
    m->type = TAVREL_TEXT;
  } else {
    m->type = TAVREL_BLOB;
  }
}

// Lets go of what the cell holds outside its own buffer: an unfinished aggregate or bytes with a
// destructor. The Agg branch ends in tavrel3VdbeMemRelease, which comes back here, so the Agg bit
// must be cleared first or the two would recurse.
void tavrel3VdbeMemReleaseExternal(Mem* m) {
  if (m->flags & MEM_Agg) {
    // Finalising replaces the cell by the result, which is dropped with it; without a
    // finaliser the cell is still marked Agg and must not come back here.
    (void)tavrel3VdbeMemFinalize(m, m->u.funcDef);
    m->flags &= static_cast<std::uint16_t>(~MEM_Agg);
    tavrel3VdbeMemRelease(m);
  } else if ((m->flags & MEM_Dyn) && m->xDel != nullptr) {
    m->xDel(m->z);
    // The Dyn flag stays set here, so clearing xDel is what stops a second release from calling
    // the destructor on the same bytes again.
    m->xDel = nullptr;
  }
}

// Frees both outside content and the own buffer but leaves flags, type and n as they were. Callers
// must set the flags afterwards, because a Str or Blob flag would now describe a null pointer.
void tavrel3VdbeMemRelease(Mem* m) {
  tavrel3VdbeMemReleaseExternal(m);
  tavrel3DbFree(m->db, m->zMalloc);
  m->zMalloc = nullptr;
  m->z = nullptr;
  m->xDel = nullptr;
}

// Unlike tavrel3VdbeMemRelease, this also resets flags and type, so each cell ends as a valid NULL
// that can be filled again. The array's own storage is not freed.
void tavrel3VdbeMemReleaseArray(Mem* cells, int count) {
  for (int i = 0; i < count; ++i) {
    Mem* m = &cells[i];
    if (m->flags & (MEM_Agg | MEM_Dyn)) tavrel3VdbeMemReleaseExternal(m);
    tavrel3DbFree(m->db, m->zMalloc);
    m->zMalloc = nullptr;
    m->z = nullptr;
    m->xDel = nullptr;
    m->flags = MEM_Null;
    m->type = TAVREL_NULL;
  }
}

// Makes z point at an own buffer of at least size bytes. With preserve, the first n bytes survive,
// so size must not be below n; without it the content is undefined afterwards. On failure the cell
// becomes NULL and NOMEM is returned. The 32-byte floor also gives tavrel3VdbeMemStringify room
// for any number it renders.
int tavrel3VdbeMemGrow(Mem* m, int size, bool preserve) {
  if (size < 32) size = 32;
  bool inOwn = m->z != nullptr && m->z == m->zMalloc;
  if (tavrel3DbMallocSize(m->db, m->zMalloc) < size) {
    // Reallocating is right only when the bytes to keep already sit in the own buffer. Bytes held
    // elsewhere are copied further down, so the old buffer can simply be dropped and a new one
    // taken without copying stale content.
    if (preserve && inOwn) {
      m->z = static_cast<char*>(tavrel3DbReallocOrFree(m->db, m->z, size));
      m->zMalloc = m->z;
    } else {
      tavrel3DbFree(m->db, m->zMalloc);
      m->zMalloc = static_cast<char*>(tavrel3DbMallocRaw(m->db, size));
    }
  }
  // This covers borrowed or Dyn bytes, even when the own buffer was already large enough and
  // nothing was allocated above.
  if (m->zMalloc != nullptr && preserve && m->z != nullptr && m->z != m->zMalloc) {
    std::memcpy(m->zMalloc, m->z, static_cast<std::size_t>(m->n));
  }
  // The destructor must run after the copy, since it may free the very bytes being copied, and
  // before z is overwritten, since z is its argument.
  if ((m->flags & MEM_Dyn) && m->xDel != nullptr) m->xDel(m->z);
  m->z = m->zMalloc;
  m->flags &= static_cast<std::uint16_t>(~(MEM_Static | MEM_Ephem | MEM_Dyn));
  m->xDel = nullptr;
  if (m->z == nullptr) {
    m->flags = MEM_Null;
    m->type = TAVREL_NULL;
    m->n = 0;
    return TAVREL_NOMEM;
  }
  return TAVREL_OK;
}

// Turns the implied zero tail, whose length is kept in u.i, into real bytes. With n = 3 and u.i =
// 5 the buffer grows to 8, bytes 3 to 7 are cleared and n becomes 8. Cells without MEM_Zero are
// left alone.
int tavrel3VdbeMemExpandBlob(Mem* m) {
  if (!(m->flags & MEM_Zero)) return TAVREL_OK;
  int zeros = static_cast<int>(m->u.i);
  // The sum is taken in 64 bits so that two large int lengths cannot overflow before the limit
  // test.
  std::int64_t total = static_cast<std::int64_t>(m->n) + zeros;
  if (total > 0x7ffffeff) return TAVREL_TOOBIG;
  // An empty result still asks for one byte, so the cell ends up with a buffer.
  int size = total > 0 ? static_cast<int>(total) : 1;
  if (tavrel3VdbeMemGrow(m, size, true) != TAVREL_OK) return TAVREL_NOMEM;
  std::memset(m->z + m->n, 0, static_cast<std::size_t>(zeros));
  m->n += zeros;
  // Any earlier terminator sat at the old end, which is now inside the text, so the Term mark goes
  // along with Zero.
  m->flags &= static_cast<std::uint16_t>(~(MEM_Zero | MEM_Term));
  return TAVREL_OK;
}

// Afterwards string or blob bytes lie at the start of the cell's own buffer and may be changed in
// place. Bytes already there are not copied again; numbers and NULLs pass through untouched.
int tavrel3VdbeMemMakeWriteable(Mem* m) {
  int rc = tavrel3VdbeMemExpandBlob(m);
  if (rc != TAVREL_OK) return rc;
  if ((m->flags & (MEM_Str | MEM_Blob)) && (m->z == nullptr || m->z != m->zMalloc ||
                                            (m->flags & (MEM_Dyn | MEM_Static | MEM_Ephem)))) {
    // Two extra bytes hold a terminator wide enough for UTF-16 as well as UTF-8; n does not count
    // them.
    if (tavrel3VdbeMemGrow(m, m->n + 2, true) != TAVREL_OK) return TAVREL_NOMEM;
    m->z[m->n] = 0;
    m->z[m->n + 1] = 0;
    m->flags |= MEM_Term;
  }
  return TAVREL_OK;
}

// Applies to text alone: a pure blob returns OK without a terminator. Borrowed text is copied into
// the own buffer by the grow, because the zeros cannot be written behind bytes the cell does not
// own.
int tavrel3VdbeMemNulTerminate(Mem* m) {
  if ((m->flags & MEM_Term) || !(m->flags & MEM_Str)) return TAVREL_OK;
  if (tavrel3VdbeMemGrow(m, m->n + 2, true) != TAVREL_OK) return TAVREL_NOMEM;
  m->z[m->n] = 0;
  m->z[m->n + 1] = 0;
  m->flags |= MEM_Term;
  return TAVREL_OK;
}

// Keeps zMalloc, so a cell that is set over and over reuses its buffer. Clearing z keeps the old
// bytes from being taken for content.
void tavrel3VdbeMemSetNull(Mem* m) {
  if (m->flags & (MEM_Agg | MEM_Dyn)) tavrel3VdbeMemReleaseExternal(m);
  m->flags = MEM_Null;
  m->type = TAVREL_NULL;
  m->n = 0;
  m->z = nullptr;
}

void tavrel3VdbeMemSetInt64(Mem* m, std::int64_t value) {
  // Must precede the write to u.i: an aggregate cell keeps its funcDef in the same union, and
  // finalising needs it.
  if (m->flags & (MEM_Agg | MEM_Dyn)) tavrel3VdbeMemReleaseExternal(m);
  m->u.i = value;
  m->flags = MEM_Int;
  m->type = TAVREL_INTEGER;
}

void tavrel3VdbeMemSetDouble(Mem* m, double value) {
  // NaN is stored as NULL, so the numeric comparison in tavrel3MemCompare, where NaN would have no
  // order, does not meet one set through here.
  if (std::isnan(value)) {
    tavrel3VdbeMemSetNull(m);
    return;
  }
  if (m->flags & (MEM_Agg | MEM_Dyn)) tavrel3VdbeMemReleaseExternal(m);
  m->r = value;
  m->flags = MEM_Real;
  m->type = TAVREL_FLOAT;
}

// Allocates nothing: the length lives in u.i and n stays 0 until tavrel3VdbeMemExpandBlob writes
// the zeros. A negative count is taken as 0.
void tavrel3VdbeMemSetZeroBlob(Mem* m, int count) {
  if (m->flags & (MEM_Agg | MEM_Dyn)) tavrel3VdbeMemReleaseExternal(m);
  m->flags = MEM_Blob | MEM_Zero;
  m->type = TAVREL_BLOB;
  m->n = 0;
  m->u.i = count < 0 ? 0 : count;
  m->enc = TAVREL_UTF8;
  m->z = nullptr;
}

// Stores text, or a blob when encoding is 0. A negative count means the bytes are zero-terminated
// and get measured here. The destructor decides ownership: TRANSIENT copies, the allocator's free
// hands the buffer over as zMalloc, STATIC borrows for good, and anything else is called on
// release. Null bytes give a NULL cell.
int tavrel3VdbeMemSetStr(Mem* m, const char* bytes, int count, std::uint8_t encoding,
                         void (*destructor)(void*)) {
  if (bytes == nullptr) {
    tavrel3VdbeMemSetNull(m);
    return TAVREL_OK;
  }
  int limit = tavrel3VdbeMemLengthLimit(m);
  std::uint16_t flags = encoding == 0 ? MEM_Blob : MEM_Str;
  int length = count;
  if (length < 0) {
    length = 0;
    // The scan stops once it has passed the limit, so overlong text is recognised without reading
    // all of it. UTF-16 advances by whole units, because a single zero byte is common inside such
    // text.
    if (encoding == TAVREL_UTF8) {
      while (length <= limit && bytes[length] != 0) ++length;
    } else {
      while (length <= limit && (bytes[length] | bytes[length + 1]) != 0) length += 2;
    }
    flags |= MEM_Term;
  }
  if (destructor == TAVREL_TRANSIENT) {
    // Nothing has been touched yet, so a copy that is too long leaves the previous value in place.
    if (length > limit) return TAVREL_TOOBIG;
    // The terminator is copied along only when the text was measured above; with an explicit count
    // there may be no readable byte past the end.
    int terminator = (flags & MEM_Term) ? (encoding == TAVREL_UTF8 ? 1 : 2) : 0;
    if (m->flags & MEM_Agg) tavrel3VdbeMemReleaseExternal(m);
    if (tavrel3VdbeMemGrow(m, length + terminator, false) != TAVREL_OK) return TAVREL_NOMEM;
    std::memmove(m->z, bytes, static_cast<std::size_t>(length + terminator));
  } else if (isDbFree(destructor)) {
    tavrel3VdbeMemRelease(m);
    // Neither Dyn nor Static is set for these bytes: z equal to zMalloc is what marks them as
    // owned.
    m->zMalloc = m->z = const_cast<char*>(bytes);
  } else {
    tavrel3VdbeMemRelease(m);
    m->z = const_cast<char*>(bytes);
    m->xDel = destructor;
    flags |= destructor == TAVREL_STATIC ? MEM_Static : MEM_Dyn;
  }
  if (length > limit) {
    // Ownership was taken above; the cell lets go of the bytes again as a NULL.
    tavrel3VdbeMemRelease(m);
    m->flags = MEM_Null;
    m->type = TAVREL_NULL;
    m->n = 0;
    return TAVREL_TOOBIG;
  }
  m->n = length;
  m->flags = flags;
  m->enc = encoding == 0 ? TAVREL_UTF8 : encoding;
  m->type = encoding == 0 ? TAVREL_BLOB : TAVREL_TEXT;
  // A leading byte order mark overrides the stated UTF-16 order and is cut off. FF FE 41 00
  // becomes the one unit 41 00, marked UTF16LE, with n going from 4 to 2.
  if (m->enc != TAVREL_UTF8 && m->n >= 2) {
    auto b0 = static_cast<std::uint8_t>(m->z[0]);
    auto b1 = static_cast<std::uint8_t>(m->z[1]);
    std::uint8_t marked = 0;
    if (b0 == 0xFF && b1 == 0xFE) marked = TAVREL_UTF16LE;
    if (b0 == 0xFE && b1 == 0xFF) marked = TAVREL_UTF16BE;
    if (marked != 0 && encoding != 0) {
      // The shift below writes to the bytes, so static or caller-owned text is first copied into
      // the cell.
      int rc = tavrel3VdbeMemMakeWriteable(m);
      if (rc != TAVREL_OK) return rc;
      m->n -= 2;
      std::memmove(m->z, m->z + 2, static_cast<std::size_t>(m->n));
      // Removing the mark freed two bytes at the end, so the terminator fits without growing the
      // buffer.
      m->z[m->n] = 0;
      m->z[m->n + 1] = 0;
      m->flags |= MEM_Term;
      m->enc = marked;
    }
  }
  return TAVREL_OK;
}

// Counts the implied zeros as well, so an oversized zero blob is caught before it is ever
// expanded. Numbers and NULL are never too big.
bool tavrel3VdbeMemTooBig(const Mem* m) {
  if (!(m->flags & (MEM_Str | MEM_Blob))) return false;
  std::int64_t n = m->n;
  if (m->flags & MEM_Zero) n += m->u.i;
  return n > tavrel3VdbeMemLengthLimit(m);
}

// Copies the value but not the bytes: to->z points at the source's content, so the copy holds only
// while the source is neither changed nor released. The kind flag marks that borrowing; Static and
// Ephem sources keep the flag they have.
void tavrel3VdbeMemShallowCopy(Mem* to, const Mem* from, std::uint16_t kind) {
  tavrel3VdbeMemReleaseExternal(to);
  // The cell keeps its own buffer and with it the connection that allocated it.
  char* keep = to->zMalloc;
  Connection* owner = to->db;
  std::memcpy(static_cast<void*>(to), from, sizeof(Mem));
  to->zMalloc = keep;
  to->db = owner;
  // With no destructor the copy cannot free bytes that still belong to the source.
  to->xDel = nullptr;
  if ((from->flags & (MEM_Str | MEM_Blob)) && !(from->flags & (MEM_Static | MEM_Ephem))) {
    to->flags &= static_cast<std::uint16_t>(~(MEM_Dyn | MEM_Static | MEM_Ephem));
    to->flags |= kind;
  }
  // A borrowed accumulator is not an accumulator: only its owner finalises it.
  to->flags &= static_cast<std::uint16_t>(~MEM_Agg);
}

// A shallow copy followed by taking own bytes, so the result outlives the source. Static text
// stays shared, as it needs no owner; a zero blob is expanded on the way.
int tavrel3VdbeMemCopy(Mem* to, const Mem* from) {
  tavrel3VdbeMemShallowCopy(to, from, MEM_Ephem);
  to->flags &= static_cast<std::uint16_t>(~MEM_Dyn);
  if ((to->flags & (MEM_Str | MEM_Blob)) && !(from->flags & MEM_Static)) {
    to->flags |= MEM_Ephem;
    return tavrel3VdbeMemMakeWriteable(to);
  }
  return TAVREL_OK;
}

// Hands over buffer, destructor and connection without copying bytes. The source must then forget
// all of them, otherwise both cells would free the same memory.
void tavrel3VdbeMemMove(Mem* to, Mem* from) {
  tavrel3VdbeMemRelease(to);
  std::memcpy(static_cast<void*>(to), from, sizeof(Mem));
  from->flags = MEM_Null;
  from->type = TAVREL_NULL;
  from->xDel = nullptr;
  from->z = nullptr;
  from->zMalloc = nullptr;
  from->n = 0;
}

std::int64_t tavrel3DoubleToInt64(double r) {
  // Saturating: a real beyond the 64-bit range reads as the nearest representable integer, so
  // that a huge positive value never turns negative.
  if (std::isnan(r)) return 0;
  // Both bounds are exact powers of two as doubles. INT64_MAX itself is not representable as a
  // double, hence the test against 2^63 with >=. Casting a value outside the range would be
  // undefined behaviour.
  if (r <= -9223372036854775808.0) return INT64_MIN;
  if (r >= 9223372036854775808.0) return INT64_MAX;
  return static_cast<std::int64_t>(r);
}

// Readies text for number parsing: UTF-8, terminated. False when that failed.
static bool textForParsing(Mem* m) {
  // A blob is read as text here; without the Str flag the encoding change and the terminator step
  // would both return without doing anything.
  m->flags |= MEM_Str;
  if (tavrel3VdbeChangeEncoding(m, TAVREL_UTF8) != TAVREL_OK) return false;
  if (tavrel3VdbeMemNulTerminate(m) != TAVREL_OK) return false;
  return m->z != nullptr;
}

// Reads a number out of the cell without changing its kind, though UTF-16 text is left converted
// to UTF-8. Reals are truncated toward zero; NULL, empty content and failed conversions give 0.
std::int64_t tavrel3VdbeIntValue(Mem* m) {
  int flags = m->flags;
  if (flags & MEM_Int) return m->u.i;
  if (flags & MEM_Real) return tavrel3DoubleToInt64(m->r);
  if (flags & (MEM_Str | MEM_Blob)) {
    if ((flags & MEM_Zero) || m->n == 0) return 0;
    std::int64_t value = 0;
    // UTF-8 bytes are read where they are; other text is converted (and terminated) first.
    if (m->enc == TAVREL_UTF8 || !(flags & MEM_Str)) {
      (void)tavrel3Atoi64(std::string_view(m->z, static_cast<std::size_t>(m->n)), &value);
      return value;
    }
    if (!textForParsing(m)) return 0;
    (void)tavrel3Atoi64(m->z, &value);  // a partial reading is the answer
    return value;
  }
  return 0;
}

// The counterpart of tavrel3VdbeIntValue with the same rules. Integers beyond 2^53 may be rounded
// by the conversion.
double tavrel3VdbeRealValue(Mem* m) {
  int flags = m->flags;
  if (flags & MEM_Real) return m->r;
  if (flags & MEM_Int) return static_cast<double>(m->u.i);
  if (flags & (MEM_Str | MEM_Blob)) {
    if ((flags & MEM_Zero) || m->n == 0) return 0.0;
    double value = 0.0;
    if (m->enc == TAVREL_UTF8 || !(flags & MEM_Str)) {
      (void)tavrel3AtoF(std::string_view(m->z, static_cast<std::size_t>(m->n)), &value);
      return value;
    }
    if (!textForParsing(m)) return 0.0;
    (void)tavrel3AtoF(m->z, &value);
    return value;
  }
  return 0.0;
}

// Expects a valid r. Adds the Int flag beside Real when nothing is lost: 3.0 gains Int with u.i =
// 3, while 3.5 stays a plain real. Saturated results are refused, except for the real that is
// exactly -2^63.
void tavrel3VdbeIntegerAffinity(Mem* m) {
  std::int64_t i = tavrel3DoubleToInt64(m->r);
  m->u.i = i;
  // The round trip also rejects the saturated ends, which are not the real's value.
  if (static_cast<double>(i) == m->r && i != INT64_MAX && i != INT64_MIN) m->flags |= MEM_Int;
  else if (i == INT64_MIN && m->r == -9223372036854775808.0) m->flags |= MEM_Int;
}

int tavrel3VdbeMemIntegerify(Mem* m) {
  // The value has to be read before the release, which frees the text it may come from.
  // tavrel3VdbeMemRealify keeps the same order.
  m->u.i = tavrel3VdbeIntValue(m);
  tavrel3VdbeMemRelease(m);
  m->flags = MEM_Int;
  m->type = TAVREL_INTEGER;
  return TAVREL_OK;
}

int tavrel3VdbeMemRealify(Mem* m) {
  m->r = tavrel3VdbeRealValue(m);
  tavrel3VdbeMemRelease(m);
  m->flags = MEM_Real;
  m->type = TAVREL_FLOAT;
  return TAVREL_OK;
}

// Turns text that reads as a number into an integer or a real. Other text, blobs and NULL stay as
// they are and still return OK, so callers look at the flags to learn the outcome.
int tavrel3VdbeMemNumerify(Mem* m) {
  if (m->flags & (MEM_Int | MEM_Real)) return TAVREL_OK;
  if (!(m->flags & MEM_Str) || m->z == nullptr) return TAVREL_OK;
  int isReal = 0;
  if (m->enc == TAVREL_UTF8) {
    // The usual case reads the bytes in place: no terminator, no copy.
    if (!tavrel3IsNumber(std::string_view(m->z, static_cast<std::size_t>(m->n)), &isReal,
                         TAVREL_UTF8)) {
      return TAVREL_OK;
    }
  } else {
    if (tavrel3VdbeMemNulTerminate(m) != TAVREL_OK) return TAVREL_NOMEM;
    if (!tavrel3IsNumber(m->z, &isReal, m->enc)) return TAVREL_OK;
    // Conversion waits until the text is known to be a number, so other text keeps its encoding.
    if (tavrel3VdbeChangeEncoding(m, TAVREL_UTF8) != TAVREL_OK) return TAVREL_NOMEM;
  }
  std::int64_t value = 0;
  // Integer text that tavrel3Atoi64 does not accept falls to the real branch, which parses the
  // text again; the cell must therefore still hold it at that point.
  if (!isReal &&
      tavrel3Atoi64(std::string_view(m->z, static_cast<std::size_t>(m->n)), &value)) {
    tavrel3VdbeMemRelease(m);
    m->u.i = value;
    m->flags = MEM_Int;
    m->type = TAVREL_INTEGER;
  } else {
    tavrel3VdbeMemRealify(m);
  }
  return TAVREL_OK;
}

// Renders a numeric cell as text and keeps its Int or Real flag, so it can serve as both. A cell
// with both flags is written as an integer. The grow may discard the old bytes, since the number
// lives in u.i or r.
int tavrel3VdbeMemStringify(Mem* m, std::uint8_t encoding) {
  std::uint16_t keep = m->flags & (MEM_Int | MEM_Real);
  if (tavrel3VdbeMemGrow(m, 32, false) != TAVREL_OK) return TAVREL_NOMEM;
  if (keep & MEM_Int) {
    // Digits by hand: the formatter's "%lld" form, without a format interpreter per cell.
    char digits[24];
    // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude
    // 9223372036854775808 does not fit a signed 64-bit integer. Sign, 19 digits and terminator
    // take 21 bytes.
    std::uint64_t v = m->u.i < 0 ? 0 - static_cast<std::uint64_t>(m->u.i)
                                 : static_cast<std::uint64_t>(m->u.i);
    int k = 0;
    do {
      // Digits come out lowest first: 407 is stored as 7, 0, 4 and then copied backwards. The
      // do-while makes sure 0 yields one digit.
      digits[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    int n = 0;
    if (m->u.i < 0) m->z[n++] = '-';
    while (k > 0) m->z[n++] = digits[--k];
    m->z[n] = 0;
    m->n = n;
  } else {
    tavrel3RenderReal(m->r, m->z);
    m->n = static_cast<int>(std::strlen(m->z));
  }
  m->enc = TAVREL_UTF8;
  m->flags = static_cast<std::uint16_t>(keep | MEM_Str | MEM_Term);
  return tavrel3VdbeChangeEncoding(m, encoding);
}

// Reads one character of UTF-8 at *p (before end) with the decoding rules of the machine.
static std::uint32_t readUtf8(const std::uint8_t** p, const std::uint8_t* end) {
  // Bytes below 0xC0, stray continuation bytes included, stand for themselves. Otherwise the lead
  // byte's payload is kept and all following continuation bytes add six bits each: C3 A9 gives 3 *
  // 64 + 0x29 = 0xE9. The end check keeps a cut-off character from reading past the text.
  std::uint32_t c = *(*p)++;
  if (c < 0xC0) return c;
  if (c < 0xE0) {
    c &= 0x1F;
  } else if (c < 0xF0) {
    c &= 0x0F;
  } else if (c < 0xF8) {
    c &= 0x07;
  } else if (c < 0xFC) {
    c &= 0x03;
  } else if (c < 0xFE) {
    c &= 0x01;
  } else {
    c = 0;
  }
  while (*p < end && (**p & 0xC0) == 0x80) c = (c << 6) + (*(*p)++ & 0x3F);
  // Overlong forms of ASCII, surrogates and the two noncharacters become U+FFFD. C0 80, for
  // instance, decodes to 0 and is replaced, so no hidden zero slips into the text.
  if (c < 0x80 || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF) c = 0xFFFD;
  return c;
}

// Writes one 16-bit unit and advances out, which is passed by reference.
static void putUnit(std::uint8_t*& out, std::uint32_t unit, bool bigEndian) {
  if (bigEndian) {
    *out++ = static_cast<std::uint8_t>(unit >> 8);
    *out++ = static_cast<std::uint8_t>(unit);
  } else {
    *out++ = static_cast<std::uint8_t>(unit);
    *out++ = static_cast<std::uint8_t>(unit >> 8);
  }
}

// Picks one to four bytes by the size of c and advances out: 0xE9 becomes C3 A9. Room in the
// buffer is the caller's concern.
static void putUtf8(std::uint8_t*& out, std::uint32_t c) {
  if (c < 0x80) {
    *out++ = static_cast<std::uint8_t>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<std::uint8_t>(0xC0 | (c >> 6));
    *out++ = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = static_cast<std::uint8_t>(0xE0 | (c >> 12));
    *out++ = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<std::uint8_t>(0xF0 | (c >> 18));
    *out++ = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
  }
}

// Re-encodes text, or does nothing for other cells and matching encodings. A change between the
// two UTF-16 orders swaps bytes in place; the rest is decoded into a new buffer. If that
// allocation fails, the old value is still intact.
int tavrel3VdbeChangeEncoding(Mem* m, std::uint8_t encoding) {
  if (!(m->flags & MEM_Str) || m->enc == encoding) return TAVREL_OK;
  if (m->enc != TAVREL_UTF8 && encoding != TAVREL_UTF8) {
    int rc = tavrel3VdbeMemMakeWriteable(m);
    if (rc != TAVREL_OK) return TAVREL_NOMEM;
    for (int k = 0; k + 1 < m->n; k += 2) {
      char t = m->z[k];
      m->z[k] = m->z[k + 1];
      m->z[k + 1] = t;
    }
    m->enc = encoding;
    return TAVREL_OK;
  }
  int length = m->n;
  std::int64_t size;
  if (m->enc == TAVREL_UTF8) {
    // One UTF-8 byte yields at most one two-byte unit, and the longer forms yield less per byte,
    // so twice the length plus a two-byte terminator suffices.
    size = 2 * static_cast<std::int64_t>(length) + 2;
  } else {
    // An odd last byte is half a unit and is dropped. Two bytes of UTF-16 need at most three in
    // UTF-8, so the doubled size is ample.
    length &= ~1;
    size = 2 * static_cast<std::int64_t>(length) + 1;
  }
  if (size > 0x7ffffeff) return TAVREL_NOMEM;
  auto* buffer = static_cast<std::uint8_t*>(tavrel3DbMallocRaw(m->db, static_cast<int>(size)));
  if (buffer == nullptr) return TAVREL_NOMEM;
  const auto* in = reinterpret_cast<const std::uint8_t*>(m->z);
  const std::uint8_t* end = in + length;
  std::uint8_t* out = buffer;
  if (m->enc == TAVREL_UTF8) {
    bool big = encoding == TAVREL_UTF16BE;
    while (in < end) {
      std::uint32_t c = readUtf8(&in, end);
      if (c <= 0xFFFF) {
        putUnit(out, c, big);
      } else {
        // Splits a character above U+FFFF into a surrogate pair: for U+1F600 the offset is 0xF600,
        // whose upper bits give D83D and whose lower ten give DE00.
        putUnit(out, 0xD800 + ((c - 0x10000) >> 10), big);
        putUnit(out, 0xDC00 + ((c - 0x10000) & 0x3FF), big);
      }
    }
    // The length is taken before the terminator is written, so n excludes it.
    m->n = static_cast<int>(out - buffer);
    *out++ = 0;
    *out = 0;
  } else {
    bool big = m->enc == TAVREL_UTF16BE;
    auto unitAt = [big](const std::uint8_t* p) -> std::uint32_t {
      return big ? (static_cast<std::uint32_t>(p[0]) << 8) | p[1]
                 : (static_cast<std::uint32_t>(p[1]) << 8) | p[0];
    };
    while (in < end) {
      std::uint32_t c = unitAt(in);
      in += 2;
      if (c >= 0xD800 && c <= 0xDFFF) {
        // A surrogate with no unit after it stands alone as U+FFFD rather than reading past
        // the end of the text.
        if (in < end) {
          std::uint32_t second = unitAt(in);
          in += 2;
          c = 0x10000 + ((c & 0x3FF) << 10) + (second & 0x3FF);
        } else {
          c = 0xFFFD;
        }
      }
      putUtf8(out, c);
    }
    m->n = static_cast<int>(out - buffer);
    *out = 0;
  }
  // The flags are saved before the release, and the release comes after decoding because the input
  // was read from the old bytes. Int and Real survive, so a rendered number keeps its numeric
  // side.
  std::uint16_t keep = m->flags & static_cast<std::uint16_t>(~(MEM_Dyn | MEM_Static | MEM_Ephem));
  tavrel3VdbeMemRelease(m);
  m->flags = keep | MEM_Term;
  m->enc = encoding;
  m->z = m->zMalloc = reinterpret_cast<char*>(buffer);
  return TAVREL_OK;
}

// Text affinity renders numbers and then drops their numeric flags. Any other affinity but NONE
// turns numeric text into a number and marks whole reals as integers too. NULLs and blobs pass
// through unchanged.
void tavrel3VdbeApplyAffinity(Mem* m, char affinity, std::uint8_t encoding) {
  if (affinity == TAVREL_AFF_TEXT) {
    if (!(m->flags & MEM_Str) && (m->flags & (MEM_Real | MEM_Int))) {
      (void)tavrel3VdbeMemStringify(m, encoding);  // failure leaves NULL; allocFailed is set
    }
    m->flags &= static_cast<std::uint16_t>(~(MEM_Real | MEM_Int));
  } else if (affinity != TAVREL_AFF_NONE) {
    (void)tavrel3VdbeMemNumerify(m);
    if (m->flags & MEM_Real) tavrel3VdbeIntegerAffinity(m);
  }
}

void tavrel3ValueApplyAffinity(Mem* m, char affinity, std::uint8_t encoding) {
  tavrel3VdbeApplyAffinity(m, affinity, encoding);
}

// Gives a heap cell holding NULL, or a null pointer when allocation fails. It is to be freed with
// tavrel3ValueFree, which drops the content before the cell.
Mem* tavrel3ValueNew(Connection* c) {
  auto* m = static_cast<Mem*>(tavrel3DbMallocZero(c, sizeof(Mem)));
  if (m != nullptr) {
    m->flags = MEM_Null;
    m->type = TAVREL_NULL;
    m->db = c;
  }
  return m;
}

void tavrel3ValueFree(Mem* m) {
  if (m == nullptr) return;
  tavrel3VdbeMemRelease(m);
  tavrel3DbFree(m->db, m);
}

// The status is dropped, so a caller that must notice failure has to check the cell or the
// connection's allocFailed.
void tavrel3ValueSetStr(Mem* m, int count, const void* bytes, std::uint8_t encoding,
                        void (*destructor)(void*)) {
  if (m != nullptr) {
    (void)tavrel3VdbeMemSetStr(m, static_cast<const char*>(bytes), count, encoding, destructor);
  }
}

// Returns terminated text in the requested encoding, converting the cell itself; numbers gain a
// text form. The pointer belongs to the cell and lasts until the cell next changes. NULL cells and
// failures both return nullptr.
const void* tavrel3ValueText(Mem* m, std::uint8_t encoding) {
  if (m == nullptr || (m->flags & MEM_Null)) return nullptr;
  std::uint8_t want = encoding & static_cast<std::uint8_t>(~TAVREL_UTF16_ALIGNED);
  if (want == TAVREL_UTF16) want = TAVREL_UTF16LE;
  if (m->flags & MEM_Blob) m->flags |= MEM_Str;  // the bytes of a blob read as text
  if (tavrel3VdbeMemExpandBlob(m) != TAVREL_OK) return nullptr;
  if (m->flags & MEM_Str) {
    if (tavrel3VdbeChangeEncoding(m, want) != TAVREL_OK) return nullptr;
    // Text at an odd address is borrowed from elsewhere; copying it to the start of the own
    // allocation gives the alignment 16-bit access needs.
    if ((encoding & TAVREL_UTF16_ALIGNED) && (reinterpret_cast<std::uintptr_t>(m->z) & 1)) {
      if (tavrel3VdbeMemMakeWriteable(m) != TAVREL_OK) return nullptr;
    }
    if (tavrel3VdbeMemNulTerminate(m) != TAVREL_OK) return nullptr;
  } else {
    if (tavrel3VdbeMemStringify(m, want) != TAVREL_OK) return nullptr;
  }
  if (m->enc != want) return nullptr;
  // Empty text still has an address: callers tell NULL from '' by the pointer.
  return m->z != nullptr ? m->z : "";
}

// A blob reports its length without conversion, implied zeros included. Other values are converted
// first, so the count is in bytes of that encoding, without the terminator; NULL gives 0.
int tavrel3ValueBytes(Mem* m, std::uint8_t encoding) {
  if ((m->flags & MEM_Blob) || tavrel3ValueText(m, encoding) != nullptr) {
    if (m->flags & MEM_Zero) return m->n + static_cast<int>(m->u.i);
    return m->n;
  }
  return 0;
}

// Orders values by class: NULL, then numbers, then text, then blobs. Within text the collation
// decides when there is one, otherwise the bytes do. Only the n stored bytes are compared, so
// implied zeros must be expanded beforehand.
int tavrel3MemCompare(const Mem* left, const Mem* right, const CollSeq* collation) {
  int f1 = left->flags;
  int f2 = right->flags;
  int both = f1 | f2;
  if (both & MEM_Null) return (f2 & MEM_Null) - (f1 & MEM_Null);
  if (both & (MEM_Int | MEM_Real)) {
    if (!(f1 & (MEM_Int | MEM_Real))) return 1;
    if (!(f2 & (MEM_Int | MEM_Real))) return -1;
    if ((f1 & f2 & MEM_Int) != 0) {
      if (left->u.i < right->u.i) return -1;
      if (left->u.i > right->u.i) return 1;
      return 0;
    }
    // An integer against a real: compare exactly, not through a rounding conversion, so that
    // large integers keep their order against reals near them.
    if ((f1 & MEM_Int) && !(f1 & MEM_Real)) {
      double r = right->r;
      if (r < -9223372036854775808.0) return 1;
      if (r >= 9223372036854775808.0) return -1;
      // The cast is defined because both ends were checked above. If the whole parts tie, the
      // fraction decides: 5 against 5.5 leaves 0.5 and sorts first, while -5 against -5.5 leaves
      // -0.5 and sorts after.
      std::int64_t ri = static_cast<std::int64_t>(r);
      if (left->u.i < ri) return -1;
      if (left->u.i > ri) return 1;
      double frac = r - static_cast<double>(ri);
      return frac > 0 ? -1 : (frac < 0 ? 1 : 0);
    }
    if ((f2 & MEM_Int) && !(f2 & MEM_Real)) return -tavrel3MemCompare(right, left, collation);
    double r1 = left->r;
    double r2 = right->r;
    if (r1 < r2) return -1;
    if (r1 > r2) return 1;
    return 0;
  }
  if (both & MEM_Str) {
    if (!(f1 & MEM_Str)) return 1;
    if (!(f2 & MEM_Str)) return -1;
    if (collation != nullptr && collation->compare != nullptr) {
      std::uint8_t want = collation->encoding & static_cast<std::uint8_t>(~TAVREL_UTF16_ALIGNED);
      if (want == left->enc && want == right->enc) {
        return collation->compare(collation->userData, left->n, left->z, right->n, right->z);
      }
      // Both operands are const, so any conversion happens in borrowed copies. Releasing these
      // frees just the buffers they allocated, never the operands' bytes.
      Mem c1;
      Mem c2;
      std::memset(&c1, 0, sizeof(c1));
      std::memset(&c2, 0, sizeof(c2));
      c1.flags = c2.flags = MEM_Null;
      tavrel3VdbeMemShallowCopy(&c1, left, MEM_Ephem);
      tavrel3VdbeMemShallowCopy(&c2, right, MEM_Ephem);
      const void* v1 = tavrel3ValueText(&c1, collation->encoding);
      // The length is read after the conversion, which may have changed it. A failed conversion is
      // compared as empty.
      int n1 = v1 == nullptr ? 0 : c1.n;
      const void* v2 = tavrel3ValueText(&c2, collation->encoding);
      int n2 = v2 == nullptr ? 0 : c2.n;
      int rc = collation->compare(collation->userData, n1, v1, n2, v2);
      tavrel3VdbeMemRelease(&c1);
      tavrel3VdbeMemRelease(&c2);
      return rc;
    }
  }
  // Compares the shared prefix, then lets the shorter value sort first: 'ab' comes before 'abc'.
  int common = left->n < right->n ? left->n : right->n;
  int rc = common > 0 ? std::memcmp(left->z, right->z, static_cast<std::size_t>(common)) : 0;
  if (rc == 0) rc = left->n - right->n;
  return rc;
}

// Runs the aggregate's finaliser with m as accumulator and a separate cell for the result, then
// replaces m by that result. Without a finaliser m stays as it was. An error raised by the
// function returns TAVREL_ERROR, with the result cell still moved into m.
int tavrel3VdbeMemFinalize(Mem* m, FuncDef* def) {
  int rc = TAVREL_OK;
  if (def != nullptr && def->finalize != nullptr) {
    FuncContext ctx;
    std::memset(&ctx, 0, sizeof(ctx));
    ctx.s.flags = MEM_Null;
    ctx.s.type = TAVREL_NULL;
    ctx.s.db = m->db;
    ctx.pMem = m;
    ctx.pFunc = def;
    def->finalize(&ctx);
    // The accumulator's buffer goes after the finaliser has read it and before the copy overwrites
    // the pointer to it.
    tavrel3DbFree(m->db, m->zMalloc);
    std::memcpy(static_cast<void*>(m), &ctx.s, sizeof(Mem));
    rc = ctx.isError ? TAVREL_ERROR : TAVREL_OK;
  }
  return rc;
}

void tavrel3RenderReal(double value, char* buffer) {
  tavrel3_snprintf(32, buffer, "%!.15g", value);
}

// Evaluates a literal, possibly under unary minus, into a new cell owned by the caller. Other
// expressions return OK with *out null, so callers must test the pointer as well as the status.
int tavrel3ValueFromExpr(Connection* c, const Expr* expr, std::uint8_t encoding, char affinity,
                         Mem** out) {
  *out = nullptr;
  if (expr == nullptr) return TAVREL_OK;
  auto* marker = reinterpret_cast<void (*)(void*)>(tavrel3Free);  // the bytes become the cell's
  Mem* v = nullptr;
  int op = expr->op;
  std::string_view token = expr->token.view();
  if (op == TK_STRING || op == TK_FLOAT || op == TK_INTEGER) {
    char* text = tavrel3DbStrNDup(c, token.data(), static_cast<int>(token.size()));
    if (text == nullptr) goto noMemory;
    tavrel3Dequote(text);
    v = tavrel3ValueNew(c);
    if (v == nullptr) {
      // Until tavrel3ValueSetStr takes the text over, it belongs to this function and has to be
      // freed here.
      tavrel3DbFree(c, text);
      goto noMemory;
    }
    tavrel3ValueSetStr(v, -1, text, TAVREL_UTF8, marker);
    // Number tokens arrive as text; without a numeric affinity they would stay text when the
    // caller asked for none.
    if ((op == TK_INTEGER || op == TK_FLOAT) && affinity == TAVREL_AFF_NONE) {
      affinity = TAVREL_AFF_NUMERIC;
    }
    tavrel3ValueApplyAffinity(v, affinity, encoding);
    if (c != nullptr && c->allocFailed) goto noMemory;
  } else if (op == TK_UMINUS) {
    int rc = tavrel3ValueFromExpr(c, expr->left, encoding, affinity, &v);
    if (rc != TAVREL_OK) return rc;
    if (v != nullptr) {
      // Wrapping negation: the most negative integer stays itself instead of overflowing.
      v->u.i = static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(v->u.i));
      // Both fields are negated because a whole real may be marked Int and Real at once, and the
      // two readings must agree.
      v->r = -v->r;
    }
  } else if (op == TK_BLOB && token.size() >= 3) {
    // x'hex': the digits between the quotes, two per byte.
    int digits = static_cast<int>(token.size()) - 3;
    char* bytes = static_cast<char*>(tavrel3HexToBlob(c, token.data() + 2, digits));
    if (bytes == nullptr) goto noMemory;
    v = tavrel3ValueNew(c);
    if (v == nullptr) {
      tavrel3DbFree(c, bytes);
      goto noMemory;
    }
    tavrel3ValueSetStr(v, digits / 2, bytes, 0, marker);
  }
  *out = v;
  return TAVREL_OK;

noMemory:
  if (c != nullptr) c->allocFailed = 1;
  tavrel3ValueFree(v);
  return TAVREL_NOMEM;
}

// Loads part of the current entry's key or data as a blob. If the range lies wholly in the bytes
// the cursor offers directly, the cell just points into them as Ephem; otherwise it copies.
// Borrowed bytes must be made writeable before the cursor or page changes.
int tavrel3VdbeMemFromBtree(BtreeCursor* cursor, int offset, int amount, int key, Mem* m) {
  int available = 0;
  const auto* page = static_cast<const char*>(key ? tavrel3BtreeKeyFetch(cursor, &available)
                                                  : tavrel3BtreeDataFetch(cursor, &available));
  // Negative values are refused before they are cast to unsigned below, where they would turn into
  // huge ones.
  if (offset < 0 || amount < 0) return TAVREL_CORRUPT;
  // The sum is widened to 64 bits so that a large offset plus amount cannot wrap and pass the
  // test.
  if (page != nullptr && static_cast<std::int64_t>(offset) + amount <= available &&
      !(m->flags & MEM_Dyn)) {
    tavrel3VdbeMemRelease(m);
    m->z = const_cast<char*>(page) + offset;
    m->flags = MEM_Blob | MEM_Ephem;
  } else {
    if (tavrel3VdbeMemGrow(m, amount + 2, false) != TAVREL_OK) return TAVREL_NOMEM;
    int rc = key ? tavrel3BtreeKey(cursor, static_cast<std::uint32_t>(offset),
                                   static_cast<std::uint32_t>(amount), m->z)
                 : tavrel3BtreeData(cursor, static_cast<std::uint32_t>(offset),
                                    static_cast<std::uint32_t>(amount), m->z);
    if (rc != TAVREL_OK) {
      // A failed read may leave the buffer partly filled, so the cell is reset to NULL rather than
      // keeping those bytes.
      tavrel3VdbeMemRelease(m);
      m->flags = MEM_Null;
      m->type = TAVREL_NULL;
      m->n = 0;
      return rc;
    }
    m->z[amount] = 0;
    m->z[amount + 1] = 0;
    m->flags = MEM_Blob | MEM_Term;  // in the own buffer: owned
  }
  m->n = amount;
  m->enc = 0;
  m->type = TAVREL_BLOB;
  return TAVREL_OK;
}
