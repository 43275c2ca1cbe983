// The library-wide pseudo-random generator (the RC4 stream cipher's keystream, seeded once from
// the default VFS) and the test-control interface that saves, restores and reseeds it.
#pragma once

// Fills buffer with n pseudo-random bytes, under the static generator mutex. n <= 0 does
// nothing.
void tavrel3_randomness(int n, void* buffer);

// Test-control operations.
constexpr int TAVREL_TESTCTRL_PRNG_SAVE = 5;
constexpr int TAVREL_TESTCTRL_PRNG_RESTORE = 6;
constexpr int TAVREL_TESTCTRL_PRNG_RESET = 7;
constexpr int TAVREL_TESTCTRL_BITVEC_TEST = 8;
constexpr int TAVREL_TESTCTRL_BENIGN_MALLOC_HOOKS = 10;
constexpr int TAVREL_TESTCTRL_PENDING_BYTE = 11;
// op 5 save, 6 restore, 7 reseed on next use; 10 (void (*begin)(), void (*end)()) installs the
// benign-allocation hooks; 11 (unsigned value) returns the lock-byte offset and replaces it when
// value is nonzero. Any other op returns 0.
int tavrel3_test_control(int op, ...);
