/*
 * Registers a VFS whose files each wrap a file of the real one. The I/O slots first ask check(),
 * which counts the call and answers either OK, to forward it, or the error code to return.
 * Successful opens, syncs and deletes are noted in the owner, which so keeps a copy of the last
 * synced content of each named file. A crash rewrites the files on disk from those copies, and
 * from then on check() fails every call. The FaultVfs must outlive its open files, whose slots
 * reach it through owner.
 */
#include "support/fault_vfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

struct FaultFile {
  // Must stay the first member: the slots receive a VfsFile pointer and asFault() casts it to the
  // whole struct.
  VfsFile base;
  FaultVfs* owner;
  VfsFile* real;      // malloc'ed, real->fileSize bytes
  std::string* path;  // null for unnamed temporary files
};

namespace {

FaultFile* asFault(VfsFile* f) { return reinterpret_cast<FaultFile*>(f); }

// Goes straight to the real methods, so this bookkeeping is neither counted nor failed by the
// plan. The size is passed on as an int, so files must stay below 2 GiB.
std::string readAll(VfsFile* real) {
  std::int64_t size = 0;
  if (real->methods->fileSize(real, &size) != TAVREL_OK) return {};
  std::string s(static_cast<size_t>(size), '\0');
  if (size > 0) (void)real->methods->read(real, s.data(), static_cast<int>(size), 0);
  return s;
}

// Empty text comes back both for an empty file and for one that cannot be opened; exists tells
// them apart.
std::string readPath(const std::string& path, bool* exists) {
  int fd = ::open(path.c_str(), O_RDONLY);
  *exists = fd >= 0;
  if (fd < 0) return {};
  std::string s;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}

int faultCode(FaultKind kind, FaultMode mode) {
  switch (kind) {
    case kFaultRead: return TAVREL_IOERR_READ;
    case kFaultWrite: return mode == FaultMode::DiskFull ? TAVREL_FULL : TAVREL_IOERR_WRITE;
    case kFaultSync: return TAVREL_IOERR_FSYNC;
    case kFaultTruncate: return TAVREL_IOERR_TRUNCATE;
    case kFaultLock: return TAVREL_IOERR_RDLOCK;
    case kFaultDelete: return TAVREL_IOERR_DELETE;
    case kFaultOpen: return TAVREL_CANTOPEN;
    case kFaultFileSize: return TAVREL_IOERR_FSTAT;
    // Access checks have no case of their own and end up here with the generic code.
    default: return TAVREL_IOERR;
  }
}

int fClose(VfsFile* f) {
  FaultFile* ff = asFault(f);
  int rc = tavrel3OsClose(ff->real);  // always really closes: the process must not leak
  // Must leave the open set before the real file is freed, because crashNow() writes through the
  // handles in that set. The FaultFile itself is not freed here; its memory came from the caller
  // of vOpen().
  ff->owner->noteClose(ff);
  std::free(ff->real);
  delete ff->path;
  ff->real = nullptr;
  ff->path = nullptr;
  // After a crash the close reports success whatever the real close answered.
  return ff->owner->crashed() ? TAVREL_OK : rc;
}

int fRead(VfsFile* f, void* buf, int amount, std::int64_t offset) {
  FaultFile* ff = asFault(f);
  int rc = ff->owner->check(kFaultRead);
  // check() gives this code only for a read in ShortRead mode. A read of 1024 bytes then gets up
  // to 512 from the file and zeros after them.
  if (rc == TAVREL_IOERR_SHORT_READ) {
    // A short read: half the bytes, the rest zero.
    std::memset(buf, 0, static_cast<size_t>(amount));
    (void)ff->real->methods->read(ff->real, buf, amount / 2, offset);
    return TAVREL_IOERR_SHORT_READ;
  }
  if (rc != TAVREL_OK) return rc;
  return ff->real->methods->read(ff->real, buf, amount, offset);
}

int fWrite(VfsFile* f, const void* buf, int amount, std::int64_t offset) {
  FaultFile* ff = asFault(f);
  int rc = ff->owner->check(kFaultWrite);
  if (rc != TAVREL_OK) return rc;
  return ff->real->methods->write(ff->real, buf, amount, offset);
}

int fTruncate(VfsFile* f, std::int64_t size) {
  FaultFile* ff = asFault(f);
  int rc = ff->owner->check(kFaultTruncate);
  if (rc != TAVREL_OK) return rc;
  return ff->real->methods->truncate(ff->real, size);
}

int fSync(VfsFile* f, int flags) {
  FaultFile* ff = asFault(f);
  int rc = ff->owner->check(kFaultSync);
  if (rc != TAVREL_OK) return rc;
  rc = ff->real->methods->sync(ff->real, flags);
  // Only a sync that really succeeded moves the durable copy forward. After a failed one, a crash
  // still goes back to the older content.
  if (rc == TAVREL_OK) ff->owner->noteSync(ff, flags);
  return rc;
}

int fFileSize(VfsFile* f, std::int64_t* size) {
  FaultFile* ff = asFault(f);
  int rc = ff->owner->check(kFaultFileSize);
  if (rc != TAVREL_OK) {
    *size = 0;
    return rc;
  }
  return ff->real->methods->fileSize(ff->real, size);
}

int fLock(VfsFile* f, int level) {
  FaultFile* ff = asFault(f);
  int rc = ff->owner->check(kFaultLock);
  if (rc != TAVREL_OK) return rc;
  return ff->real->methods->lock(ff->real, level);
}

int fUnlock(VfsFile* f, int level) {
  FaultFile* ff = asFault(f);
  // After a crash an unlock is no longer counted and gets no planned error, unlike lock. Before
  // it, locks, unlocks and reserved checks share the kFaultLock count.
  int rc = ff->owner->crashed() ? TAVREL_OK : ff->owner->check(kFaultLock);
  int real = ff->real->methods->unlock(ff->real, level);  // locks are always really released
  // A planned error is reported even though the real unlock has been carried out.
  return rc != TAVREL_OK ? rc : real;
}

int fCheckReserved(VfsFile* f, int* out) {
  FaultFile* ff = asFault(f);
  int rc = ff->owner->check(kFaultLock);
  if (rc != TAVREL_OK) {
    *out = 0;
    return rc;
  }
  return ff->real->methods->checkReservedLock(ff->real, out);
}

// Forwards with no check, so it is not counted and still works after a crash. The same holds for
// the two slots below.
int fFileControl(VfsFile* f, int op, void* arg) {
  FaultFile* ff = asFault(f);
  return ff->real->methods->fileControl(ff->real, op, arg);
}

int fSectorSize(VfsFile* f) {
  FaultFile* ff = asFault(f);
  if (ff->owner->sectorSize() > 0) return ff->owner->sectorSize();
  return ff->real->methods->sectorSize(ff->real);
}

int fDeviceCharacteristics(VfsFile* f) {
  FaultFile* ff = asFault(f);
  return ff->real->methods->deviceCharacteristics(ff->real);
}

const FileMethods faultMethods = {
    .version = 1,
    .close = fClose,
    .read = fRead,
    .write = fWrite,
    .truncate = fTruncate,
    .sync = fSync,
    .fileSize = fFileSize,
    .lock = fLock,
    .unlock = fUnlock,
    .checkReservedLock = fCheckReserved,
    .fileControl = fFileControl,
    .sectorSize = fSectorSize,
    .deviceCharacteristics = fDeviceCharacteristics,
};

FaultVfs* self(Vfs* v) { return static_cast<FaultVfs*>(v->appData); }

int vOpen(Vfs* v, const char* name, VfsFile* file, int flags, int* outFlags) {
  FaultVfs* fv = self(v);
  FaultFile* ff = asFault(file);
  // Stays null on every error return below, so a file that failed to open has no slots to call. It
  // is set only once the other fields are filled in.
  ff->base.methods = nullptr;
  int rc = fv->check(kFaultOpen);
  if (rc != TAVREL_OK) return rc;
  Vfs* real = fv->real();
  // The real VFS states how large its own file struct is; the wrapper only holds a pointer to it.
  auto* r = static_cast<VfsFile*>(std::calloc(1, static_cast<size_t>(real->fileSize)));
  rc = real->open(real, name, r, flags, outFlags);
  if (rc != TAVREL_OK) {
    std::free(r);
    return rc;
  }
  ff->owner = fv;
  ff->real = r;
  // A null path keeps the file out of tracked_, so a crash does not touch its content.
  ff->path = name != nullptr && !(flags & TAVREL_OPEN_DELETEONCLOSE) ? new std::string(name)
                                                                      : nullptr;
  ff->base.methods = &faultMethods;
  // Comes last because it reads the path and the content of the real file.
  fv->noteOpen(ff);
  return TAVREL_OK;
}

int vDelete(Vfs* v, const char* name, int syncDir) {
  FaultVfs* fv = self(v);
  int rc = fv->check(kFaultDelete);
  if (rc != TAVREL_OK) return rc;
  rc = fv->real()->deleteFile(fv->real(), name, syncDir);
  // The path is forgotten, so a crash does not bring the file back.
  if (rc == TAVREL_OK) fv->noteDelete(name);
  return rc;
}

int vAccess(Vfs* v, const char* name, int kind, int* out) {
  FaultVfs* fv = self(v);
  int rc = fv->check(kFaultAccess);
  if (rc != TAVREL_OK) {
    *out = 0;
    return rc;
  }
  return fv->real()->access(fv->real(), name, kind, out);
}

// This slot and the ones down to vGetLastError() skip check(): they are not counted and go on
// working after a crash. They pass the real VFS as the first argument, not v, whose appData points
// to this wrapper.
int vFullPathname(Vfs* v, const char* name, int size, char* out) {
  return self(v)->real()->fullPathname(self(v)->real(), name, size, out);
}
void* vDlOpen(Vfs* v, const char* n) { return self(v)->real()->dlOpen(self(v)->real(), n); }
void vDlError(Vfs* v, int n, char* out) { self(v)->real()->dlError(self(v)->real(), n, out); }
void* vDlSym(Vfs* v, void* h, const char* s) { return self(v)->real()->dlSym(self(v)->real(), h, s); }
void vDlClose(Vfs* v, void* h) { self(v)->real()->dlClose(self(v)->real(), h); }
int vRandomness(Vfs* v, int n, char* out) { return self(v)->real()->randomness(self(v)->real(), n, out); }
int vSleep(Vfs* v, int us) { return self(v)->real()->sleep(self(v)->real(), us); }
int vCurrentTime(Vfs* v, double* t) { return self(v)->real()->currentTime(self(v)->real(), t); }
int vGetLastError(Vfs* v, int n, char* out) {
  return self(v)->real()->getLastError(self(v)->real(), n, out);
}

}  // namespace

FaultVfs::FaultVfs(FaultPlan plan) : plan_(plan), real_(tavrel3UnixVfs()) {
  (void)tavrel3_vfs_find(nullptr);  // initialise the library and the registry
  // The address in the name keeps live instances apart, so several can be registered at once. The
  // buffer is a member because vfs_ keeps a pointer to it.
  std::snprintf(name_, sizeof name_, "fault%p", static_cast<void*>(this));
  // fileSize covers the whole FaultFile, since vOpen() fills in the fields after base in the
  // memory it is given.
  vfs_ = Vfs{
      .version = 1,
      .fileSize = static_cast<int>(sizeof(FaultFile)),
      .maxPathname = real_->maxPathname,
      .next = nullptr,
      .name = name_,
      .appData = this,
      .open = vOpen,
      .deleteFile = vDelete,
      .access = vAccess,
      .fullPathname = vFullPathname,
      .dlOpen = vDlOpen,
      .dlError = vDlError,
      .dlSym = vDlSym,
      .dlClose = vDlClose,
      .randomness = vRandomness,
      .sleep = vSleep,
      .currentTime = vCurrentTime,
      .getLastError = vGetLastError,
  };
  tavrel3_vfs_register(&vfs_, 0);
}

FaultVfs::~FaultVfs() { tavrel3_vfs_unregister(&vfs_); }

int FaultVfs::count(FaultKind kind) const {
  auto it = counts_.find(kind);
  return it == counts_.end() ? 0 : it->second;
}

// calls_ is left alone, so a reset does not move the point at which the plan fires.
void FaultVfs::resetCounts() {
  counts_.clear();
  fullSyncs_ = 0;
}

int FaultVfs::check(FaultKind kind) {
  // Counted before the filters below, so count() also covers kinds outside the plan and calls made
  // after a crash.
  counts_[kind]++;
  if (crashed_) return TAVREL_IOERR;
  if (!(plan_.kinds & kind)) return TAVREL_OK;
  // Only calls of the planned kinds get an index. With kinds kFaultWrite | kFaultSync and failAt
  // 2, the sequence write, read, sync, write fails at its last call: the read gets no index, the
  // others get 0, 1 and 2.
  int index = calls_++;
  bool fire = plan_.failAt >= 0 && (index == plan_.failAt || (plan_.persist && fired_));
  if (!fire) return TAVREL_OK;
  fired_ = true;
  switch (plan_.mode) {
    case FaultMode::Crash:
      crashNow();
      return TAVREL_IOERR;
    case FaultMode::ShortRead:
      if (kind == kFaultRead) return TAVREL_IOERR_SHORT_READ;
      // A call the mode does not fit fails with the plain code of its kind: a sync in ShortRead
      // mode gives TAVREL_IOERR_FSYNC.
      return faultCode(kind, FaultMode::IoError);
    case FaultMode::DiskFull:
      if (kind == kFaultWrite) return TAVREL_FULL;
      return faultCode(kind, FaultMode::IoError);
    default:
      return faultCode(kind, plan_.mode);
  }
}

void FaultVfs::noteOpen(FaultFile* f) {
  open_.insert(f);
  // A path already known keeps its copy. Reading it again on a second open would make writes not
  // yet synced count as durable.
  if (f->path == nullptr || tracked_.count(*f->path)) return;
  Tracked& t = tracked_[*f->path];
  t.synced = readAll(f->real);  // what was there before is taken as durable
  t.exists = true;
}

void FaultVfs::noteClose(FaultFile* f) { open_.erase(f); }

void FaultVfs::noteSync(FaultFile* f, int flags) {
  // The flavour is compared on the low four bits alone, so higher flag bits do not disturb the
  // count.
  if ((flags & 0x0f) == TAVREL_SYNC_FULL) fullSyncs_++;
  if (f->path == nullptr) return;
  Tracked& t = tracked_[*f->path];
  // Copies the whole file on each sync, which costs time with large files but leaves the write
  // slot free of bookkeeping.
  t.synced = readAll(f->real);
  t.exists = true;
}

void FaultVfs::noteDelete(const std::string& path) { tracked_.erase(path); }

void FaultVfs::crashNow() {
  // A second crash changes nothing, so the outcome of the first one stays on disk.
  if (crashed_) return;
  crashed_ = true;
  // The same seed and the same contents give the same outcome, because tracked_ is a map and is
  // walked in path order.
  std::mt19937 random(plan_.seed);
  const size_t kSector = plan_.sectorSize > 0 ? static_cast<size_t>(plan_.sectorSize) : 512;
  for (auto& [path, t] : tracked_) {
    bool exists = false;
    std::string now = readPath(path, &exists);
    if (!exists) continue;
    std::string result;
    if (!plan_.torn) {
      result = t.synced;
    } else {
      // The length is drawn first, then a source for each sector. With 1024 bytes synced, 2048 now
      // and sectors of 512, a drawn length of 2048 leaves sectors 0 and 1 to chance, while 2 and 3
      // exist only in the new content and come from there.
      size_t size = (random() & 1) ? now.size() : t.synced.size();
      result.assign(size, '\0');
      for (size_t off = 0; off < size; off += kSector) {
        size_t n = std::min(kSector, size - off);
        bool haveNow = off < now.size(), haveOld = off < t.synced.size();
        const std::string* src = nullptr;
        if (haveNow && haveOld) src = (random() & 1) ? &now : &t.synced;
        else if (haveNow) src = &now;
        else if (haveOld) src = &t.synced;
        if (src != nullptr) {
          // The chosen source may end inside the sector, and the rest then stays zero. A source of
          // 700 bytes gives 188 bytes to the sector at 512.
          size_t avail = std::min(n, src->size() - off);
          result.replace(off, avail, *src, off, avail);
        }
      }
    }
    // Rewrite through an open handle of the file when there is one: a new descriptor closed
    // here would drop the process's locks on it.
    FaultFile* handle = nullptr;
    for (FaultFile* f : open_) {
      if (f->path != nullptr && *f->path == path) handle = f;
    }
    if (handle != nullptr) {
      VfsFile* r = handle->real;
      (void)r->methods->truncate(r, static_cast<std::int64_t>(result.size()));
      if (!result.empty()) (void)r->methods->write(r, result.data(), static_cast<int>(result.size()), 0);
    } else {
      int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
      if (fd >= 0) {
        // The negation uses the result, since a cast to void alone does not silence the
        // unused-result warning of every compiler.
        if (!result.empty()) (void)!::write(fd, result.data(), result.size());
        ::close(fd);
      }
    }
  }
}
