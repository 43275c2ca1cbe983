// The VFS registry and the engine-side wrappers. The registry is a singly linked list whose
// head is the default VFS; it changes only under the static master mutex.
#include "os/vfs.h"

#include <cstring>

#include "main/connection.h"
#include "os/mem.h"
#include "os/mutex.h"

// Keeps the process-wide list of Vfs records and gives the layers above their calls into a chosen
// VFS. Lookup and registration run library initialisation, then take the master mutex and make
// sure the built-in record is listed before they touch the list. The Vfs found that way is passed
// to the open wrappers; from then on the file object's own methods table carries the calls, until
// close clears it.
std::uint32_t tavrel3PendingByte = TAVREL_DEFAULT_PENDING_BYTE;
char* tavrel3_temp_directory = nullptr;

static Vfs* vfsList = nullptr;
static bool osInitDone = false;

static void vfsUnlink(Vfs* vfs) {
  if (vfs == nullptr) return;
  // Unlinking the head makes its successor the default. A record that is not listed matches
  // nowhere and leaves the list unchanged.
  if (vfsList == vfs) {
    vfsList = vfs->next;
    return;
  }
  for (Vfs* p = vfsList; p != nullptr; p = p->next) {
    if (p->next == vfs) {
      p->next = vfs->next;
      return;
    }
  }
}

// The registry may be asked for before the library initialisation has registered the OS
// layer (storage-layer tests run without a connection); the default is then registered here.
static void ensureOsInit() {
  if (!osInitDone) (void)tavrel3_os_init();
}

Vfs* tavrel3_vfs_find(const char* name) {
  if (tavrel3_initialize() != TAVREL_OK) return nullptr;
  MutexGuard guard(tavrel3MutexAlloc(TAVREL_MUTEX_STATIC_MASTER));
  ensureOsInit();
  if (name == nullptr) return vfsList;
  for (Vfs* p = vfsList; p != nullptr; p = p->next) {
    if (std::strcmp(name, p->name) == 0) return p;
  }
  return nullptr;
}

static int registerLocked(Vfs* vfs, int makeDefault) {
  // Unlinking first turns a repeated registration into a move; linking a listed record again could
  // close the list into a loop. With A, B listed, registering A with makeDefault 0 gives B, A, so
  // B becomes the default.
  vfsUnlink(vfs);
  if (makeDefault || vfsList == nullptr) {
    vfs->next = vfsList;
    vfsList = vfs;
  } else {
    vfs->next = vfsList->next;
    vfsList->next = vfs;
  }
  return TAVREL_OK;
}

int tavrel3_vfs_register(Vfs* vfs, int makeDefault) {
  int rc = tavrel3_initialize();
  if (rc != TAVREL_OK) return rc;
  MutexGuard guard(tavrel3MutexAlloc(TAVREL_MUTEX_STATIC_MASTER));
  // The built-in record has to go in before the caller's. Registered later, it would take the head
  // and displace a default chosen here.
  ensureOsInit();
  return registerLocked(vfs, makeDefault);
}

int tavrel3_vfs_unregister(Vfs* vfs) {
  MutexGuard guard(tavrel3MutexAlloc(TAVREL_MUTEX_STATIC_MASTER));
  vfsUnlink(vfs);
  return TAVREL_OK;
}

int tavrel3_os_init() {
  MutexGuard guard(tavrel3MutexAlloc(TAVREL_MUTEX_STATIC_MASTER));
  if (osInitDone) return TAVREL_OK;
  // Stays set from here on, so a later call does not bring back a built-in record that was
  // unregistered.
  osInitDone = true;
  return registerLocked(tavrel3UnixVfs(), 1);
}

int tavrel3_os_end() { return TAVREL_OK; }

int tavrel3OsOpen(Vfs* vfs, const char* name, VfsFile* file, int flags, int* outFlags) {
  return vfs->open(vfs, name, file, flags, outFlags);
}
int tavrel3OsDelete(Vfs* vfs, const char* name, int syncDir) {
  return vfs->deleteFile(vfs, name, syncDir);
}
int tavrel3OsAccess(Vfs* vfs, const char* name, int kind, int* out) {
  return vfs->access(vfs, name, kind, out);
}
int tavrel3OsFullPathname(Vfs* vfs, const char* name, int size, char* out) {
  return vfs->fullPathname(vfs, name, size, out);
}
void tavrel3OsDlError(Vfs* vfs, int size, char* out) { vfs->dlError(vfs, size, out); }
void tavrel3OsDlClose(Vfs* vfs, void* handle) { vfs->dlClose(vfs, handle); }
int tavrel3OsSleep(Vfs* vfs, int microseconds) { return vfs->sleep(vfs, microseconds); }
int tavrel3OsCurrentTime(Vfs* vfs, double* julianDay) {
  return vfs->currentTime(vfs, julianDay);
}

int tavrel3OsClose(VfsFile* file) {
  if (file->methods == nullptr) return TAVREL_OK;
  int rc = file->methods->close(file);
  // Cleared even when close reports an error, so a second close does not reach the slot again.
  file->methods = nullptr;
  return rc;
}

int tavrel3OsCloseFree(VfsFile* file) {
  if (file == nullptr) return TAVREL_OK;
  int rc = tavrel3OsClose(file);
  tavrel3Free(file);
  return rc;
}

int tavrel3OsOpenMalloc(Vfs* vfs, const char* name, VfsFile** out, int flags, int* outFlags) {
  *out = nullptr;
  auto* file = static_cast<VfsFile*>(tavrel3MallocZero(vfs->fileSize));
  if (file == nullptr) return TAVREL_NOMEM;
  int rc = tavrel3OsOpen(vfs, name, file, flags, outFlags);
  if (rc != TAVREL_OK) {
    // The object is freed without a close, so an open that fails must already have released
    // whatever it acquired.
    tavrel3Free(file);
    return rc;
  }
  *out = file;
  return TAVREL_OK;
}
