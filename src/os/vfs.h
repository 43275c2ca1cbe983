// The virtual file system: the Vfs record, the table of file operations, the registry of VFSes
// and the engine-side wrappers through which every layer above reaches the operating system.
// Lock levels, lock byte ranges, open flags (main/tavrel3.h), access kinds, file controls,
// device characteristics and sync flags are part of the interface and fixed here.
#pragma once

#include <cassert>
#include <cstdint>

#include "main/tavrel3.h"

struct Vfs;
struct VfsFile;

// Table of file operations; slot order is part of the interface. Any open file is a record
// whose first member points at such a table.
struct FileMethods {
  int version;  // 1
  int (*close)(VfsFile* file);
  int (*read)(VfsFile* file, void* buf, int amount, std::int64_t offset);
  int (*write)(VfsFile* file, const void* buf, int amount, std::int64_t offset);
  int (*truncate)(VfsFile* file, std::int64_t size);
  int (*sync)(VfsFile* file, int flags);
  int (*fileSize)(VfsFile* file, std::int64_t* size);
  int (*lock)(VfsFile* file, int level);
  int (*unlock)(VfsFile* file, int level);
  int (*checkReservedLock)(VfsFile* file, int* out);
  int (*fileControl)(VfsFile* file, int op, void* arg);
  int (*sectorSize)(VfsFile* file);
  int (*deviceCharacteristics)(VfsFile* file);
};

// The generic open file. A null methods pointer means "not open". The memory belongs to the
// caller; the VFS only fills it.
struct VfsFile {
  const FileMethods* methods;
};

// One registered VFS. Registered records are owned by whoever registered them and must outlive
// their registration; the registry owns only the next link.
struct Vfs {
  int version;        // 1
  int fileSize;       // bytes a caller reserves for one open file of this VFS
  int maxPathname;    // size of the buffer given to fullPathname, and its bound
  Vfs* next;          // registry link
  const char* name;   // UTF-8, compared byte for byte
  void* appData;
  int (*open)(Vfs* vfs, const char* name, VfsFile* file, int flags, int* outFlags);
  int (*deleteFile)(Vfs* vfs, const char* name, int syncDir);
  int (*access)(Vfs* vfs, const char* name, int kind, int* out);
  int (*fullPathname)(Vfs* vfs, const char* name, int size, char* out);
  void* (*dlOpen)(Vfs* vfs, const char* fileName);
  void (*dlError)(Vfs* vfs, int size, char* out);
  void* (*dlSym)(Vfs* vfs, void* handle, const char* symbol);
  void (*dlClose)(Vfs* vfs, void* handle);
  int (*randomness)(Vfs* vfs, int n, char* out);
  int (*sleep)(Vfs* vfs, int microseconds);
  int (*currentTime)(Vfs* vfs, double* julianDay);
  int (*getLastError)(Vfs* vfs, int size, char* out);
};

// Lock levels.
constexpr int NO_LOCK = 0;
constexpr int SHARED_LOCK = 1;
constexpr int RESERVED_LOCK = 2;
constexpr int PENDING_LOCK = 3;
constexpr int EXCLUSIVE_LOCK = 4;

// Lock byte offset P: the pending byte is P, the reserved byte P+1, the shared range
// P+2..P+511. Process-wide; the test-control interface reads and replaces it. Changing it while
// files are locked breaks the protocol.
extern std::uint32_t tavrel3PendingByte;
constexpr std::uint32_t TAVREL_DEFAULT_PENDING_BYTE = 0x40000000;
constexpr int TAVREL_SHARED_SIZE = 510;
inline std::uint32_t tavrel3ReservedByte() { return tavrel3PendingByte + 1; }
inline std::uint32_t tavrel3SharedFirst() { return tavrel3PendingByte + 2; }

// Access kinds.
constexpr int TAVREL_ACCESS_EXISTS = 0;
constexpr int TAVREL_ACCESS_READWRITE = 1;
constexpr int TAVREL_ACCESS_READ = 2;

// File-control opcodes.
constexpr int TAVREL_FCNTL_LOCKSTATE = 1;
constexpr int TAVREL_LAST_ERRNO = 4;

// Device characteristics tested by the pager.
constexpr int TAVREL_IOCAP_SAFE_APPEND = 0x200;
constexpr int TAVREL_IOCAP_SEQUENTIAL = 0x400;

// Sync flags.
constexpr int TAVREL_SYNC_NORMAL = 0x2;
constexpr int TAVREL_SYNC_FULL = 0x3;
constexpr int TAVREL_SYNC_DATAONLY = 0x10;

// Directory for temporary files, or null for the system's. Set by PRAGMA temp_store_directory;
// allocated with tavrel3Malloc by whoever sets it.
extern char* tavrel3_temp_directory;

// Registry, under the static master mutex. find and register initialise the library first.
Vfs* tavrel3_vfs_find(const char* name);
int tavrel3_vfs_register(Vfs* vfs, int makeDefault);
int tavrel3_vfs_unregister(Vfs* vfs);
// Registers the "unix" VFS as the default. Idempotent. tavrel3_os_end does nothing.
int tavrel3_os_init();
int tavrel3_os_end();

// The "unix" VFS record (os_unix.cc).
Vfs* tavrel3UnixVfs();

// Engine-side wrappers: each forwards to one slot with unchanged arguments.
int tavrel3OsOpen(Vfs* vfs, const char* name, VfsFile* file, int flags, int* outFlags);
int tavrel3OsDelete(Vfs* vfs, const char* name, int syncDir);
int tavrel3OsAccess(Vfs* vfs, const char* name, int kind, int* out);
int tavrel3OsFullPathname(Vfs* vfs, const char* name, int size, char* out);
void tavrel3OsDlError(Vfs* vfs, int size, char* out);
void tavrel3OsDlClose(Vfs* vfs, void* handle);
int tavrel3OsSleep(Vfs* vfs, int microseconds);
int tavrel3OsCurrentTime(Vfs* vfs, double* julianDay);

inline int tavrel3OsRead(VfsFile* file, void* buf, int amount, std::int64_t offset) {
  assert(file->methods != nullptr);
  return file->methods->read(file, buf, amount, offset);
}
inline int tavrel3OsWrite(VfsFile* file, const void* buf, int amount, std::int64_t offset) {
  assert(file->methods != nullptr);
  return file->methods->write(file, buf, amount, offset);
}
inline int tavrel3OsTruncate(VfsFile* file, std::int64_t size) {
  assert(file->methods != nullptr);
  return file->methods->truncate(file, size);
}
inline int tavrel3OsSync(VfsFile* file, int flags) {
  assert(file->methods != nullptr);
  return file->methods->sync(file, flags);
}
inline int tavrel3OsFileSize(VfsFile* file, std::int64_t* size) {
  assert(file->methods != nullptr);
  return file->methods->fileSize(file, size);
}
inline int tavrel3OsLock(VfsFile* file, int level) {
  assert(file->methods != nullptr);
  return file->methods->lock(file, level);
}
inline int tavrel3OsDeviceCharacteristics(VfsFile* file) {
  assert(file->methods != nullptr);
  return file->methods->deviceCharacteristics ? file->methods->deviceCharacteristics(file) : 0;
}
// Close: a file that is not open answers TAVREL_OK; afterwards the methods pointer is null.
int tavrel3OsClose(VfsFile* file);
// tavrel3OsClose, then frees the object with tavrel3Free. Null is allowed.
int tavrel3OsCloseFree(VfsFile* file);
// Allocates a file object of vfs->fileSize bytes and opens it; *out null on failure.
int tavrel3OsOpenMalloc(Vfs* vfs, const char* name, VfsFile** out, int flags, int* outFlags);
