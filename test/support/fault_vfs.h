// A VFS for fault tests: forwards every slot to the real default VFS and, on plan, fails the
// N-th counted call (an I/O error, a full disk, a short read) or "crashes" there: every write
// not yet synced is lost (or, when torn, kept or lost sector by sector), then every later call
// fails until the files are closed. Deleting a file counts as durable. Also counts calls by
// kind, for benchmarks that report syncs per commit.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "os/vfs.h"

enum FaultKind : unsigned {
  kFaultRead = 1u << 0,
  kFaultWrite = 1u << 1,
  kFaultSync = 1u << 2,
  kFaultTruncate = 1u << 3,
  kFaultLock = 1u << 4,
  kFaultDelete = 1u << 5,
  kFaultOpen = 1u << 6,
  kFaultFileSize = 1u << 7,
  kFaultAccess = 1u << 8,
  kFaultAll = 0x1FF,
};

enum class FaultMode { IoError, DiskFull, ShortRead, Crash };

struct FaultPlan {
  int failAt = -1;              // 0-based index of the counted call that fails; -1: none
  unsigned kinds = kFaultAll;   // which calls are counted
  FaultMode mode = FaultMode::IoError;
  bool persist = false;         // I/O errors and full disk: every later counted call fails too
  bool torn = false;            // crash: unsynced sectors survive at random
  unsigned seed = 1;            // for torn crashes
  int sectorSize = 0;           // reported by every file (0: the real one); also the unit of
                                // torn crashes
};

struct FaultFile;

class FaultVfs {
 public:
  explicit FaultVfs(FaultPlan plan = {});
  ~FaultVfs();
  FaultVfs(const FaultVfs&) = delete;
  FaultVfs& operator=(const FaultVfs&) = delete;

  Vfs* vfs() { return &vfs_; }
  bool fired() const { return fired_; }
  bool crashed() const { return crashed_; }
  int calls() const { return calls_; }
  int count(FaultKind kind) const;
  // Successful syncs asked for with the full-fsync flavour (TAVREL_SYNC_FULL).
  int fullSyncs() const { return fullSyncs_; }
  void resetCounts();
  // Simulates the crash at once (lose unsynced writes, fail everything after).
  void crashNow();

  // Used by the forwarding slots.
  int check(FaultKind kind);  // TAVREL_OK to forward, else the code to return
  FaultMode mode() const { return plan_.mode; }
  int sectorSize() const { return plan_.sectorSize; }
  void noteOpen(FaultFile* f);
  void noteClose(FaultFile* f);
  void noteSync(FaultFile* f, int flags);
  void noteDelete(const std::string& path);
  Vfs* real() { return real_; }

 private:
  struct Tracked {
    std::string synced;  // content as of the last sync (or first open)
    bool exists = false;
  };
  FaultPlan plan_;
  Vfs vfs_;
  Vfs* real_;
  bool fired_ = false;
  bool crashed_ = false;
  int calls_ = 0;
  int fullSyncs_ = 0;
  std::map<unsigned, int> counts_;
  std::map<std::string, Tracked> tracked_;
  std::set<FaultFile*> open_;
  char name_[32];
};
