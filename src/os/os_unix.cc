// The "unix" VFS: POSIX files with fcntl byte-range locks on the lock bytes of vfs.h.
// fcntl locks belong to a process, not to a descriptor, and closing any descriptor of a file
// drops all of them; so locks are kept per file identity (device, inode) in one process-wide
// list, shared by every UnixFile of that file, and a descriptor whose file still has locks in
// this process is parked until those are released instead of being closed.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

#include "main/random.h"
#include "os/mem.h"
#include "os/mutex.h"
#include "os/vfs.h"

namespace {

constexpr int kMaxPathname = 512;
constexpr int kDefaultSectorSize = 512;

// Descriptor waiting to be closed until its file holds no lock in this process.
struct ParkedFd {
  int fd;
  ParkedFd* next;
};

// Lock bookkeeping of one file identity in this process; guarded by the static master mutex.
struct InodeInfo {
  dev_t dev;
  ino_t ino;
  int refCount;       // UnixFiles open on this identity
  int sharedCount;    // UnixFiles holding SHARED or more
  int lockedCount;    // UnixFiles holding any lock; parked descriptors close when it is 0
  int lockLevel;      // the strongest level any UnixFile of this process holds
  ParkedFd* parked;   // owned
  InodeInfo* next;
  InodeInfo* prev;
};
static_assert(std::is_trivial_v<InodeInfo>);

struct UnixFile {
  VfsFile base;        // first member: callers see only this
  int fd;              // -1 once closed
  int lockLevel;       // this handle's level
  InodeInfo* inode;    // shared lock bookkeeping; null for a file not open
  int lastErrno;       // errno of the most recent failing call
  int sectorSize;
  int dirFd;           // directory of a newly created journal, synced with its first sync; -1
};
static_assert(std::is_standard_layout_v<UnixFile> && offsetof(UnixFile, base) == 0);
static_assert(std::is_trivial_v<UnixFile>);

}  // namespace

static InodeInfo* inodeList = nullptr;

static tavrel3_mutex* unixMutex() { return tavrel3MutexAlloc(TAVREL_MUTEX_STATIC_MASTER); }

static UnixFile* asUnix(VfsFile* f) { return reinterpret_cast<UnixFile*>(f); }

// Finds or creates the record of fd's file identity and adds a reference. Null on failure.
// REQUIRES: the master mutex is held.
static int findInode(int fd, InodeInfo** out, int* err) {
  struct stat st{};
  *out = nullptr;
  if (fstat(fd, &st) != 0) {
    *err = errno;
    return TAVREL_IOERR_FSTAT;
  }
  for (InodeInfo* p = inodeList; p != nullptr; p = p->next) {
    if (p->dev == st.st_dev && p->ino == st.st_ino) {
      p->refCount++;
      *out = p;
      return TAVREL_OK;
    }
  }
  auto* p = static_cast<InodeInfo*>(tavrel3MallocZero(sizeof(InodeInfo)));
  if (p == nullptr) return TAVREL_NOMEM;
  p->dev = st.st_dev;
  p->ino = st.st_ino;
  p->refCount = 1;
  p->next = inodeList;
  if (inodeList != nullptr) inodeList->prev = p;
  inodeList = p;
  *out = p;
  return TAVREL_OK;
}

static void closeParked(InodeInfo* p) {
  while (p->parked != nullptr) {
    ParkedFd* q = p->parked;
    p->parked = q->next;
    (void)close(q->fd);  // its locks were already released through another descriptor
    tavrel3Free(q);
  }
}

// REQUIRES: the master mutex is held.
static void releaseInode(InodeInfo* p) {
  if (--p->refCount > 0) return;
  closeParked(p);
  if (p->prev != nullptr) p->prev->next = p->next;
  else inodeList = p->next;
  if (p->next != nullptr) p->next->prev = p->prev;
  tavrel3Free(p);
}

// One fcntl lock operation without waiting. Returns 0 on success, else errno.
static int setLock(int fd, short type, std::uint32_t start, int len) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(start);
  lock.l_len = len;
  while (fcntl(fd, F_SETLK, &lock) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

static bool isBusyErrno(int e) { return e == EAGAIN || e == EACCES || e == EWOULDBLOCK; }

// ---- File methods ----------------------------------------------------------------------------

static int unixUnlock(VfsFile* f, int level);

static int unixClose(VfsFile* f) {
  UnixFile* file = asUnix(f);
  int rc = TAVREL_OK;
  MutexGuard guard(unixMutex());
  // Locks still held go first, so that the counts of the shared record stay true.
  if (file->inode != nullptr && file->lockLevel != NO_LOCK) (void)unixUnlock(f, NO_LOCK);
  if (file->inode != nullptr) {
    if (file->inode->lockedCount > 0) {
      // Another handle of this process still holds locks on the file: closing now would drop
      // them. Park the descriptor; it closes when the last lock goes.
      auto* q = static_cast<ParkedFd*>(tavrel3Malloc(sizeof(ParkedFd)));
      if (q != nullptr) {
        q->fd = file->fd;
        q->next = file->inode->parked;
        file->inode->parked = q;
        file->fd = -1;
      }
      // Out of memory: leak the descriptor rather than break another handle's lock.
      else file->fd = -1;
    }
    releaseInode(file->inode);
    file->inode = nullptr;
  }
  if (file->dirFd >= 0) (void)close(file->dirFd);
  file->dirFd = -1;
  if (file->fd >= 0 && close(file->fd) != 0) {
    file->lastErrno = errno;
    rc = TAVREL_IOERR_CLOSE;
  }
  file->fd = -1;
  return rc;
}

static int unixRead(VfsFile* f, void* buf, int amount, std::int64_t offset) {
  UnixFile* file = asUnix(f);
  auto* out = static_cast<char*>(buf);
  int got = 0;
  while (got < amount) {
    ssize_t n = pread(file->fd, out + got, static_cast<size_t>(amount - got), offset + got);
    if (n < 0) {
      if (errno == EINTR) continue;
      file->lastErrno = errno;
      return TAVREL_IOERR_READ;
    }
    if (n == 0) break;
    got += static_cast<int>(n);
  }
  if (got < amount) {
    // Callers take a short read as reading beyond the end of the file.
    std::memset(out + got, 0, static_cast<size_t>(amount - got));
    return TAVREL_IOERR_SHORT_READ;
  }
  return TAVREL_OK;
}

static int unixWrite(VfsFile* f, const void* buf, int amount, std::int64_t offset) {
  UnixFile* file = asUnix(f);
  auto* in = static_cast<const char*>(buf);
  int done = 0;
  while (done < amount) {
    ssize_t n = pwrite(file->fd, in + done, static_cast<size_t>(amount - done), offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      file->lastErrno = errno;
      // A full disk is TAVREL_FULL; any other failure is an I/O error, not "disk full".
      return (errno == ENOSPC || errno == EDQUOT) ? TAVREL_FULL : TAVREL_IOERR_WRITE;
    }
    if (n == 0) {
      file->lastErrno = ENOSPC;
      return TAVREL_FULL;
    }
    done += static_cast<int>(n);
  }
  return TAVREL_OK;
}

static int unixTruncate(VfsFile* f, std::int64_t size) {
  UnixFile* file = asUnix(f);
  while (ftruncate(file->fd, static_cast<off_t>(size)) != 0) {
    if (errno == EINTR) continue;
    file->lastErrno = errno;
    return TAVREL_IOERR_TRUNCATE;
  }
  return TAVREL_OK;
}

static int unixSync(VfsFile* f, int flags) {
  UnixFile* file = asUnix(f);
  int r = (flags & TAVREL_SYNC_DATAONLY) ? fdatasync(file->fd) : fsync(file->fd);
  if (r != 0) {
    file->lastErrno = errno;
    return TAVREL_IOERR_FSYNC;
  }
  if (file->dirFd >= 0) {
    // A journal that was just created exists durably only once its directory entry does:
    // without this, a crash could lose the journal of pages already overwritten.
    r = fsync(file->dirFd);
    if (r != 0 && errno != EINVAL) {  // some file systems cannot sync a directory
      file->lastErrno = errno;
      return TAVREL_IOERR_FSYNC;
    }
    (void)close(file->dirFd);
    file->dirFd = -1;
  }
  return TAVREL_OK;
}

static int unixFileSize(VfsFile* f, std::int64_t* size) {
  UnixFile* file = asUnix(f);
  struct stat st{};
  if (fstat(file->fd, &st) != 0) {
    file->lastErrno = errno;
    *size = 0;
    return TAVREL_IOERR_FSTAT;
  }
  *size = st.st_size;
  return TAVREL_OK;
}

// Lock to level from the handle's current level. Levels held by other handles of this process
// are seen through the shared InodeInfo: a handle cannot pass another that holds PENDING or
// more, nor take RESERVED or more beside one that holds RESERVED.
static int unixLock(VfsFile* f, int level) {
  UnixFile* file = asUnix(f);
  if (file->lockLevel >= level) return TAVREL_OK;
  assert(level != PENDING_LOCK);
  assert(file->lockLevel != NO_LOCK || level == SHARED_LOCK);
  MutexGuard guard(unixMutex());
  InodeInfo* inode = file->inode;
  if (file->lockLevel != inode->lockLevel &&
      (inode->lockLevel >= PENDING_LOCK || level > SHARED_LOCK)) {
    return TAVREL_BUSY;
  }
  // Another handle of this process already holds SHARED or RESERVED: the process holds the
  // read lock; join it.
  if (level == SHARED_LOCK &&
      (inode->lockLevel == SHARED_LOCK || inode->lockLevel == RESERVED_LOCK)) {
    file->lockLevel = SHARED_LOCK;
    inode->sharedCount++;
    inode->lockedCount++;
    return TAVREL_OK;
  }
  int rc = TAVREL_OK;
  int e = 0;
  // The pending byte: held briefly while taking SHARED (so that a writer holding it keeps new
  // readers out), and kept from the first EXCLUSIVE request until unlock.
  if (level == SHARED_LOCK || (level == EXCLUSIVE_LOCK && file->lockLevel < PENDING_LOCK)) {
    e = setLock(file->fd, level == SHARED_LOCK ? F_RDLCK : F_WRLCK, tavrel3PendingByte, 1);
    if (e != 0) {
      file->lastErrno = e;
      return isBusyErrno(e) ? TAVREL_BUSY : TAVREL_IOERR_RDLOCK;
    }
  }
  if (level == SHARED_LOCK) {
    e = setLock(file->fd, F_RDLCK, tavrel3SharedFirst(), TAVREL_SHARED_SIZE);
    int e2 = setLock(file->fd, F_UNLCK, tavrel3PendingByte, 1);
    if (e != 0) {
      file->lastErrno = e;
      rc = isBusyErrno(e) ? TAVREL_BUSY : TAVREL_IOERR_RDLOCK;
    } else if (e2 != 0) {
      file->lastErrno = e2;
      rc = TAVREL_IOERR_UNLOCK;
    } else {
      file->lockLevel = SHARED_LOCK;
      inode->lockLevel = SHARED_LOCK;
      inode->sharedCount++;
      inode->lockedCount++;
    }
    return rc;
  }
  if (level == EXCLUSIVE_LOCK && inode->sharedCount > 1) {
    // Another handle of this process still reads: EXCLUSIVE must wait like for any reader.
    rc = TAVREL_BUSY;
  } else {
    if (level == RESERVED_LOCK) {
      e = setLock(file->fd, F_WRLCK, tavrel3ReservedByte(), 1);
    } else {
      e = setLock(file->fd, F_WRLCK, tavrel3SharedFirst(), TAVREL_SHARED_SIZE);
    }
    if (e != 0) {
      file->lastErrno = e;
      rc = isBusyErrno(e) ? TAVREL_BUSY : TAVREL_IOERR;
    }
  }
  if (rc == TAVREL_OK) {
    file->lockLevel = level;
    inode->lockLevel = level;
  } else if (level == EXCLUSIVE_LOCK) {
    // The pending byte stays held: new readers are kept out while the old ones leave.
    file->lockLevel = PENDING_LOCK;
    inode->lockLevel = PENDING_LOCK;
  }
  return rc;
}

static int unixUnlock(VfsFile* f, int level) {
  UnixFile* file = asUnix(f);
  assert(level <= SHARED_LOCK);
  if (file->lockLevel <= level) return TAVREL_OK;
  MutexGuard guard(unixMutex());
  InodeInfo* inode = file->inode;
  int rc = TAVREL_OK;
  if (file->lockLevel > SHARED_LOCK) {
    assert(inode->lockLevel == file->lockLevel);
    if (level == SHARED_LOCK) {
      // Downgrading a write lock to a read lock never waits.
      int e = setLock(file->fd, F_RDLCK, tavrel3SharedFirst(), TAVREL_SHARED_SIZE);
      if (e != 0) {
        file->lastErrno = e;
        rc = TAVREL_IOERR_UNLOCK;
      }
    }
    int e = setLock(file->fd, F_UNLCK, tavrel3PendingByte, 2);  // pending and reserved bytes
    if (e != 0 && rc == TAVREL_OK) {
      file->lastErrno = e;
      rc = TAVREL_IOERR_UNLOCK;
    }
    inode->lockLevel = SHARED_LOCK;
  }
  if (level == NO_LOCK) {
    if (--inode->sharedCount == 0) {
      int e = setLock(file->fd, F_UNLCK, tavrel3SharedFirst(), TAVREL_SHARED_SIZE);
      if (e != 0 && rc == TAVREL_OK) {
        file->lastErrno = e;
        rc = TAVREL_IOERR_UNLOCK;
      }
      inode->lockLevel = NO_LOCK;
    }
    if (--inode->lockedCount == 0) closeParked(inode);
  }
  file->lockLevel = level;
  return rc;
}

static int unixCheckReservedLock(VfsFile* f, int* out) {
  UnixFile* file = asUnix(f);
  MutexGuard guard(unixMutex());
  if (file->inode->lockLevel > SHARED_LOCK) {
    *out = 1;
    return TAVREL_OK;
  }
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = tavrel3ReservedByte();
  lock.l_len = 1;
  if (fcntl(file->fd, F_GETLK, &lock) != 0) {
    file->lastErrno = errno;
    *out = 0;
    return TAVREL_IOERR;
  }
  *out = lock.l_type != F_UNLCK;
  return TAVREL_OK;
}

static int unixFileControl(VfsFile* f, int op, void* arg) {
  UnixFile* file = asUnix(f);
  switch (op) {
    case TAVREL_FCNTL_LOCKSTATE:
      *static_cast<int*>(arg) = file->lockLevel;
      return TAVREL_OK;
    case TAVREL_LAST_ERRNO:
      *static_cast<int*>(arg) = file->lastErrno;
      return TAVREL_OK;
    default:
      return TAVREL_ERROR;
  }
}

static int unixSectorSize(VfsFile* f) { return asUnix(f)->sectorSize; }
static int unixDeviceCharacteristics(VfsFile*) { return 0; }

namespace {
constexpr FileMethods unixIoMethods = {
    .version = 1,
    .close = unixClose,
    .read = unixRead,
    .write = unixWrite,
    .truncate = unixTruncate,
    .sync = unixSync,
    .fileSize = unixFileSize,
    .lock = unixLock,
    .unlock = unixUnlock,
    .checkReservedLock = unixCheckReservedLock,
    .fileControl = unixFileControl,
    .sectorSize = unixSectorSize,
    .deviceCharacteristics = unixDeviceCharacteristics,
};
}  // namespace

// ---- VFS methods -----------------------------------------------------------------------------

static int unixRandomness(Vfs*, int n, char* out) {
  int got = 0;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    while (got < n) {
      ssize_t r = read(fd, out + got, static_cast<size_t>(n - got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<int>(r);
    }
    close(fd);
  }
  if (got >= n) return n;
  // No device: the time and the process id, as far as they fit.
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  pid_t pid = getpid();
  if (n - got >= static_cast<int>(sizeof ts)) {
    std::memcpy(out + got, &ts, sizeof ts);
    got += sizeof ts;
  }
  if (n - got >= static_cast<int>(sizeof pid)) {
    std::memcpy(out + got, &pid, sizeof pid);
    got += sizeof pid;
  }
  return got;
}

static const char* tempDirectory() {
  if (tavrel3_temp_directory != nullptr) return tavrel3_temp_directory;
  const char* candidates[] = {std::getenv("TMPDIR"), "/var/tmp", "/usr/tmp", "/tmp", "."};
  for (const char* dir : candidates) {
    struct stat st{};
    if (dir == nullptr || dir[0] == 0) continue;
    if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && access(dir, W_OK | X_OK) == 0) return dir;
  }
  return ".";
}

// Writes directory + "/lervat_" + 20 random characters into buf (size bytes).
static int tempName(int size, char* buf) {
  static const char alphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const char* dir = tempDirectory();
  size_t len = std::strlen(dir);
  while (len > 1 && dir[len - 1] == '/') len--;
  if (static_cast<int>(len) + 30 >= size) return TAVREL_CANTOPEN;
  std::memcpy(buf, dir, len);
  std::memcpy(buf + len, "/lervat_", 8);
  unsigned char random[20];
  tavrel3_randomness(sizeof random, random);
  for (int i = 0; i < 20; i++) buf[len + 8 + i] = alphabet[random[i] % 62];
  buf[len + 28] = 0;
  return TAVREL_OK;
}

// Opens the directory that holds name, for syncing; -1 on failure.
static int openDirectoryOf(const char* name) {
  char dir[kMaxPathname + 1];
  const char* slash = std::strrchr(name, '/');
  if (slash == nullptr) {
    std::strcpy(dir, ".");
  } else {
    size_t len = slash == name ? 1 : static_cast<size_t>(slash - name);
    if (len > kMaxPathname) return -1;
    std::memcpy(dir, name, len);
    dir[len] = 0;
  }
  return open(dir, O_RDONLY | O_CLOEXEC);
}

static int unixOpen(Vfs*, const char* name, VfsFile* f, int flags, int* outFlags) {
  UnixFile* file = asUnix(f);
  std::memset(file, 0, sizeof *file);
  file->fd = -1;
  file->dirFd = -1;
  char temp[kMaxPathname + 1];
  bool isTemp = name == nullptr;
  if (isTemp) {
    int rc = tempName(sizeof temp, temp);
    if (rc != TAVREL_OK) return rc;
    name = temp;
    // A fresh name must not meet an existing file.
    flags |= TAVREL_OPEN_CREATE | TAVREL_OPEN_EXCLUSIVE;
  }
  int oflags = O_CLOEXEC;
  oflags |= (flags & TAVREL_OPEN_READWRITE) ? O_RDWR : O_RDONLY;
  if (flags & TAVREL_OPEN_CREATE) oflags |= O_CREAT;
  if ((flags & TAVREL_OPEN_EXCLUSIVE) && (flags & TAVREL_OPEN_CREATE)) oflags |= O_EXCL;
  int fd;
  do {
    fd = open(name, oflags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && (flags & TAVREL_OPEN_READWRITE) && errno != EEXIST && errno != ENOENT) {
    // A file we may only read: open it read-only and say so.
    flags = (flags & ~(TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE)) | TAVREL_OPEN_READONLY;
    oflags = (oflags & ~(O_RDWR | O_CREAT | O_EXCL)) | O_RDONLY;
    do {
      fd = open(name, oflags, 0644);
    } while (fd < 0 && errno == EINTR);
  }
  if (fd < 0) {
    file->lastErrno = errno;
    return TAVREL_CANTOPEN;
  }
  if (flags & TAVREL_OPEN_DELETEONCLOSE) (void)unlink(name);  // gone once the last fd closes
  {
    MutexGuard guard(unixMutex());
    int err = 0;
    int rc = findInode(fd, &file->inode, &err);
    if (rc != TAVREL_OK) {
      close(fd);
      file->lastErrno = err;
      return rc;
    }
  }
  if (outFlags != nullptr) {
    *outFlags = (flags & TAVREL_OPEN_READWRITE) ? TAVREL_OPEN_READWRITE : TAVREL_OPEN_READONLY;
  }
  file->fd = fd;
  file->dirFd = -1;
  if ((flags & TAVREL_OPEN_CREATE) && !isTemp && !(flags & TAVREL_OPEN_DELETEONCLOSE) &&
      (flags & (TAVREL_OPEN_MAIN_JOURNAL | TAVREL_OPEN_MASTER_JOURNAL))) {
    file->dirFd = openDirectoryOf(name);  // -1 if it cannot be opened: nothing more to do
  }
  file->lockLevel = NO_LOCK;
  file->sectorSize = kDefaultSectorSize;
  file->base.methods = &unixIoMethods;
  return TAVREL_OK;
}

static int unixDelete(Vfs*, const char* name, int syncDir) {
  if (unlink(name) != 0) {
    if (errno != ENOENT) return TAVREL_IOERR_DELETE;
    // A missing file is fine, a missing directory is not.
    const char* slash = std::strrchr(name, '/');
    if (slash != nullptr && slash != name) {
      char dir[kMaxPathname + 1];
      size_t len = static_cast<size_t>(slash - name);
      if (len > kMaxPathname) return TAVREL_IOERR_DELETE;
      std::memcpy(dir, name, len);
      dir[len] = 0;
      struct stat st{};
      if (stat(dir, &st) != 0) return TAVREL_IOERR_DELETE;
    }
    return TAVREL_OK;
  }
  if (syncDir) {
    int fd = openDirectoryOf(name);
    if (fd >= 0) {
      // Some file systems cannot sync a directory (EINVAL); the unlink itself has succeeded.
      int r = fsync(fd);
      int e = errno;
      close(fd);
      if (r != 0 && e != EINVAL) return TAVREL_IOERR_FSYNC;
    }
  }
  return TAVREL_OK;
}

static int unixAccess(Vfs*, const char* name, int kind, int* out) {
  int mode;
  switch (kind) {
    case TAVREL_ACCESS_EXISTS: mode = F_OK; break;
    case TAVREL_ACCESS_READWRITE: mode = R_OK | W_OK; break;
    case TAVREL_ACCESS_READ: mode = R_OK; break;
    default:
      *out = 0;
      return TAVREL_OK;
  }
  *out = access(name, mode) == 0;
  return TAVREL_OK;
}

static int unixFullPathname(Vfs* vfs, const char* name, int size, char* out) {
  int bound = size < vfs->maxPathname ? size : vfs->maxPathname;
  if (bound <= 0) return TAVREL_CANTOPEN;
  if (name[0] == '/') {
    std::snprintf(out, static_cast<size_t>(bound), "%s", name);
    return TAVREL_OK;
  }
  char cwd[kMaxPathname + 1];
  if (getcwd(cwd, sizeof cwd) == nullptr) return TAVREL_CANTOPEN;
  std::snprintf(out, static_cast<size_t>(bound), "%s/%s", cwd, name);
  return TAVREL_OK;
}

static void* unixDlOpen(Vfs*, const char* fileName) {
  return dlopen(fileName, RTLD_NOW | RTLD_GLOBAL);
}

static void unixDlError(Vfs*, int size, char* out) {
  if (size <= 0) return;
  const char* e = dlerror();
  std::snprintf(out, static_cast<size_t>(size), "%s", e ? e : "no error");
}

static void* unixDlSym(Vfs*, void* handle, const char* symbol) { return dlsym(handle, symbol); }
static void unixDlClose(Vfs*, void* handle) { (void)dlclose(handle); }

static int unixSleep(Vfs*, int microseconds) {
  int ms = (microseconds + 999) / 1000;
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  return ms * 1000;
}

static int unixCurrentTime(Vfs*, double* julianDay) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The Unix epoch is Julian day 2440587.5.
  *julianDay = 2440587.5 + (static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9) / 86400.0;
  return 0;
}

static int unixGetLastError(Vfs*, int size, char* out) {
  if (size > 0) {
    int e = errno;
    std::snprintf(out, static_cast<size_t>(size), "%s", std::strerror(e));
  }
  return 0;
}

static Vfs unixVfs = {
    .version = 1,
    .fileSize = sizeof(UnixFile),
    .maxPathname = kMaxPathname,
    .next = nullptr,
    .name = "unix",
    .appData = nullptr,
    .open = unixOpen,
    .deleteFile = unixDelete,
    .access = unixAccess,
    .fullPathname = unixFullPathname,
    .dlOpen = unixDlOpen,
    .dlError = unixDlError,
    .dlSym = unixDlSym,
    .dlClose = unixDlClose,
    .randomness = unixRandomness,
    .sleep = unixSleep,
    .currentTime = unixCurrentTime,
    .getLastError = unixGetLastError,
};

Vfs* tavrel3UnixVfs() { return &unixVfs; }
