/*
 * Puts wrappers in place of the malloc, realloc and benign hooks of the global configuration. The
 * allocation wrappers ask shouldFail() first and pass the call to the saved method when it says
 * no. They are plain functions with no object argument, so what they need lives in one file-wide
 * state, which the constructor fills; the destructor puts the saved hooks back.
 */
#include "support/fail_malloc.h"

#include <cassert>

#include "os/global.h"
#include "os/mem.h"

namespace {

struct State {
  bool installed = false;
  FailMallocPlan plan;
  MemMethods saved{};
  void (*savedBenignBegin)() = nullptr;
  void (*savedBenignEnd)() = nullptr;
  int calls = 0;
  int benignDepth = 0;
  int benignFailures = 0;
  bool fired = false;
  bool armed = true;
};
State state;

bool shouldFail() {
  // Counted before the test below, so calls() keeps growing when disarmed or with failAt -1.
  int index = state.calls++;
  if (!state.armed || state.plan.failAt < 0) return false;
  // With failAt 2 and persist, calls 0 and 1 pass, then 2, 3 and later ones fail.
  bool fail = index == state.plan.failAt || (state.plan.persist && state.fired);
  if (fail) {
    state.fired = true;
    if (state.benignDepth > 0) state.benignFailures++;
  }
  return fail;
}

void* failingMalloc(int n) { return shouldFail() ? nullptr : state.saved.malloc(n); }
void* failingRealloc(void* p, int n) { return shouldFail() ? nullptr : state.saved.realloc(p, n); }
void benignBegin() { state.benignDepth++; }
void benignEnd() { state.benignDepth--; }

}  // namespace

FailMalloc::FailMalloc(FailMallocPlan plan) {
  assert(!state.installed);
  tavrel3Free(tavrel3Malloc(8));  // the allocator is initialised: its methods are in place
  // Clears what an earlier instance left. The saves must come after it, or they would be wiped.
  state = State{};
  state.installed = true;
  state.plan = plan;
  state.saved = tavrel3Config.mem;
  state.savedBenignBegin = tavrel3Config.benignBegin;
  state.savedBenignEnd = tavrel3Config.benignEnd;
  tavrel3Config.mem.malloc = failingMalloc;
  tavrel3Config.mem.realloc = failingRealloc;
  tavrel3Config.benignBegin = benignBegin;
  tavrel3Config.benignEnd = benignEnd;
}

FailMalloc::~FailMalloc() {
  tavrel3Config.mem.malloc = state.saved.malloc;
  tavrel3Config.mem.realloc = state.saved.realloc;
  tavrel3Config.benignBegin = state.savedBenignBegin;
  tavrel3Config.benignEnd = state.savedBenignEnd;
  state.installed = false;
}

bool FailMalloc::fired() const { return state.fired; }
int FailMalloc::calls() const { return state.calls; }
int FailMalloc::benignFailures() const { return state.benignFailures; }
void FailMalloc::disarm() { state.armed = false; }
