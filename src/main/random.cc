// The pseudo-random generator: RC4's keystream over a 256-byte permutation keyed with 256 bytes
// of randomness from the default VFS. Library-wide; every access holds the static generator
// mutex, so connections on several threads draw distinct bytes.
#include "main/random.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "main/tavrel3.h"
#include "os/global.h"
#include "os/mutex.h"
#include "os/vfs.h"
#include "pager/bitvec.h"

namespace {
// Once seeded, s holds a permutation of 0 to 255, because seeding and drawing only swap entries. i
// and j are bytes, so they wrap at 256 and cannot index outside s.
struct Prng {
  bool seeded;
  std::uint8_t i, j;
  std::uint8_t s[256];
};
Prng prng;       // the live generator
Prng savedPrng;  // copy kept by TESTCTRL_PRNG_SAVE
}  // namespace

// REQUIRES: the generator mutex is held.
static void seed() {
  char key[256];
  std::memset(key, 0, sizeof key);
  Vfs* vfs = tavrel3_vfs_find(nullptr);
  if (vfs != nullptr) (void)vfs->randomness(vfs, static_cast<int>(sizeof key), key);
  for (int n = 0; n < 256; n++) prng.s[n] = static_cast<std::uint8_t>(n);
  std::uint8_t j = 0;
  for (int n = 0; n < 256; n++) {
    // The sum is cut to 8 bits: j = 200, s[n] = 50 and a key byte of 10 give 260, stored as 4.
    j = static_cast<std::uint8_t>(j + prng.s[n] + static_cast<std::uint8_t>(key[n]));
    std::uint8_t t = prng.s[n];
    prng.s[n] = prng.s[j];
    prng.s[j] = t;
  }
  prng.i = 0;
  // The stream starts with the j left by key mixing, where textbook RC4 starts again from 0.
  prng.j = j;
  prng.seeded = true;
}

static std::uint8_t nextByte() {
  if (!prng.seeded) seed();
  // i wraps from 255 to 0 by itself. Every draw changes the shared state, so the caller must hold
  // the generator mutex.
  prng.i++;
  std::uint8_t t = prng.s[prng.i];
  prng.j = static_cast<std::uint8_t>(prng.j + t);
  prng.s[prng.i] = prng.s[prng.j];
  prng.s[prng.j] = t;
  return prng.s[static_cast<std::uint8_t>(prng.s[prng.i] + t)];
}

void tavrel3_randomness(int n, void* buffer) {
  if (n <= 0) return;
  MutexGuard guard(tavrel3MutexAlloc(TAVREL_MUTEX_STATIC_PRNG));
  auto* out = static_cast<std::uint8_t*>(buffer);
  for (int k = 0; k < n; k++) out[k] = nextByte();
}

int tavrel3_test_control(int op, ...) {
  va_list ap;
  va_start(ap, op);
  int rc = 0;
  switch (op) {
    case TAVREL_TESTCTRL_PRNG_SAVE: {
      MutexGuard guard(tavrel3MutexAlloc(TAVREL_MUTEX_STATIC_PRNG));
      // The seeded flag is copied too: a save made before the first draw restores an unseeded
      // generator, which takes a new key on its next use.
      savedPrng = prng;
      break;
    }
    case TAVREL_TESTCTRL_PRNG_RESTORE: {
      MutexGuard guard(tavrel3MutexAlloc(TAVREL_MUTEX_STATIC_PRNG));
      prng = savedPrng;
      break;
    }
    case TAVREL_TESTCTRL_PRNG_RESET: {
      MutexGuard guard(tavrel3MutexAlloc(TAVREL_MUTEX_STATIC_PRNG));
      prng.seeded = false;
      break;
    }
    case TAVREL_TESTCTRL_BITVEC_TEST: {
      int size = va_arg(ap, int);
      int* ops = va_arg(ap, int*);
      rc = tavrel3BitvecBuiltinTest(size, ops);
      break;
    }
    case TAVREL_TESTCTRL_BENIGN_MALLOC_HOOKS:
      tavrel3Config.benignBegin = va_arg(ap, void (*)());
      tavrel3Config.benignEnd = va_arg(ap, void (*)());
      break;
    case TAVREL_TESTCTRL_PENDING_BYTE: {
      unsigned value = va_arg(ap, unsigned);
      // The old offset is read before it is replaced, so passing 0 is a plain query.
      rc = static_cast<int>(tavrel3PendingByte);
      if (value != 0) tavrel3PendingByte = value;
      break;
    }
    default:
      break;
  }
  va_end(ap);
  return rc;
}
