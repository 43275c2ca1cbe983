// Memory methods that fail on plan: the N-th allocation (malloc or realloc) after installation
// answers null, and with persist every later one too. Wraps the methods in force, so blocks
// allocated before or after installation are freed alike. One instance at a time; allocations
// inside benign sections (tavrel3BeginBenignMalloc) fail as well but are counted apart.
#pragma once

struct FailMallocPlan {
  int failAt = -1;       // 0-based; -1: never
  bool persist = false;
};

class FailMalloc {
 public:
  explicit FailMalloc(FailMallocPlan plan);
  ~FailMalloc();
  FailMalloc(const FailMalloc&) = delete;
  FailMalloc& operator=(const FailMalloc&) = delete;
  bool fired() const;
  int calls() const;
  int benignFailures() const;
  void disarm();  // no more failures (for cleanup code that must succeed)
};
