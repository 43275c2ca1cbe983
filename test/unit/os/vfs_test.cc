/*
 * Tests the default VFS against real files: its registry, reading and writing, opening modes,
 * temporary files, and above all the lock protocol. File owns a handle for the length of a scope.
 * Lock tests compare what two handles in this process see with what a forked child sees, the child
 * reporting its verdict as an exit status. Tests that change global state, such as the temporary
 * directory or the pending byte, put it back before they end.
 */
#include "os/vfs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "os/mem.h"
#include "support/temp_dir.h"

namespace {

// An open file of the default VFS, closed and freed at scope end.
struct File {
  VfsFile* f = nullptr;
  File() = default;
  ~File() { (void)tavrel3OsCloseFree(f); }
  // A copy would close and free the same handle a second time.
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int open(const std::string& name, int flags, int* outFlags = nullptr) {
    return tavrel3OsOpenMalloc(tavrel3_vfs_find(nullptr), name.c_str(), &f, flags, outFlags);
  }
  int lockLevel() {
    // Starts at a value that is no lock level, so a call that reports success without filling it
    // in is noticed.
    int level = -1;
    EXPECT_EQ(TAVREL_OK, f->methods->fileControl(f, TAVREL_FCNTL_LOCKSTATE, &level));
    return level;
  }
  int unlock(int level) { return f->methods->unlock(f, level); }
  int reserved() {
    int out = -1;
    EXPECT_EQ(TAVREL_OK, f->methods->checkReservedLock(f, &out));
    return out;
  }
};

constexpr int kRw = TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE | TAVREL_OPEN_MAIN_DB;

// Runs body in a child process and returns its exit status (the child's verdict).
template <typename F>
int inChild(F body) {
  pid_t pid = fork();
  // _exit skips destructors and exit handlers, so the child does not close the parent's File
  // objects or run test cleanup. Only the low 8 bits of the result reach the parent, which is
  // enough for lock levels and 99.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // 255 stands for a child that did not exit normally, for instance one killed by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// Child: opens the file and tries to lock to each level in turn; returns the first level that
// was refused (0 when every level was granted).
int childLockUpTo(const std::string& path, int top) {
  VfsFile* f = nullptr;
  // 99 is no lock level, so a failed open cannot be taken for a refused lock.
  if (tavrel3OsOpenMalloc(tavrel3_vfs_find(nullptr), path.c_str(), &f, kRw, nullptr) != 0) return 99;
  int refused = 0;
  // PENDING is not asked for directly; a handle reaches it on the way to EXCLUSIVE.
  for (int level : {SHARED_LOCK, RESERVED_LOCK, EXCLUSIVE_LOCK}) {
    if (level > top) break;
    if (tavrel3OsLock(f, level) != TAVREL_OK) {
      refused = level;
      break;
    }
  }
  (void)tavrel3OsCloseFree(f);
  return refused;
}

}  // namespace

TEST(VfsTest, RegistryKeepsDefaultAtHeadAndInsertsSecond) {
  Vfs* unixVfs = tavrel3_vfs_find("unix");
  ASSERT_NE(nullptr, unixVfs);
  EXPECT_EQ(unixVfs, tavrel3_vfs_find(nullptr));
  EXPECT_EQ(nullptr, tavrel3_vfs_find("UNIX"));  // names compare case-sensitively

  // Copies of the working VFS, told apart by name. The registry links to these stack objects, so
  // they must be unregistered before the test returns.
  Vfs a = *unixVfs, b = *unixVfs;
  a.name = "a";
  b.name = "b";
  ASSERT_EQ(TAVREL_OK, tavrel3_vfs_register(&a, 0));
  EXPECT_EQ(unixVfs, tavrel3_vfs_find(nullptr));
  EXPECT_EQ(&a, unixVfs->next);
  // The flag 1 makes b the default by putting it at the head. The list goes from unix, a to b,
  // unix, a, and after the next registration with flag 0 to unix, b, a.
  ASSERT_EQ(TAVREL_OK, tavrel3_vfs_register(&b, 1));
  EXPECT_EQ(&b, tavrel3_vfs_find(nullptr));
  ASSERT_EQ(TAVREL_OK, tavrel3_vfs_register(&b, 0));  // re-registering moves it, no duplicate
  EXPECT_EQ(unixVfs, tavrel3_vfs_find(nullptr));
  EXPECT_EQ(&b, unixVfs->next);
  EXPECT_EQ(&b, tavrel3_vfs_find("b"));
  EXPECT_EQ(TAVREL_OK, tavrel3_vfs_unregister(&a));
  EXPECT_EQ(TAVREL_OK, tavrel3_vfs_unregister(&b));
  EXPECT_EQ(TAVREL_OK, tavrel3_vfs_unregister(nullptr));
  EXPECT_EQ(nullptr, tavrel3_vfs_find("a"));
  EXPECT_EQ(unixVfs, tavrel3_vfs_find(nullptr));
}

TEST(VfsTest, ReadPastEndIsShortReadWithZeroFill) {
  TempDir dir;
  File f;
  ASSERT_EQ(TAVREL_OK, f.open(dir.file("db"), kRw));
  ASSERT_EQ(TAVREL_OK, tavrel3OsWrite(f.f, "abcdef", 6, 0));
  char buf[10];
  // The filler makes the zeroing visible: reading 10 bytes at offset 2 of a 6-byte file yields 4
  // bytes of data, and the other 6 must be overwritten with zeros.
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(TAVREL_IOERR_SHORT_READ, tavrel3OsRead(f.f, buf, 10, 2));
  EXPECT_EQ(0, std::memcmp(buf, "cdef\0\0\0\0\0\0", 10));
  EXPECT_EQ(TAVREL_IOERR_SHORT_READ, tavrel3OsRead(f.f, buf, 4, 100));
  EXPECT_EQ(0, std::memcmp(buf, "\0\0\0\0", 4));
  std::int64_t size = 0;
  EXPECT_EQ(TAVREL_OK, tavrel3OsFileSize(f.f, &size));
  EXPECT_EQ(6, size);
  EXPECT_EQ(TAVREL_OK, tavrel3OsTruncate(f.f, 3));
  EXPECT_EQ(TAVREL_OK, tavrel3OsFileSize(f.f, &size));
  EXPECT_EQ(3, size);
  EXPECT_EQ(TAVREL_OK, tavrel3OsSync(f.f, TAVREL_SYNC_NORMAL | TAVREL_SYNC_DATAONLY));
  EXPECT_EQ(TAVREL_ERROR, f.f->methods->fileControl(f.f, 99, nullptr));
}

TEST(VfsTest, OpenReportsModeAndFallsBackToReadOnly) {
  TempDir dir;
  std::string path = dir.file("ro");
  int out = 0;
  {
    File f;
    ASSERT_EQ(TAVREL_OK, f.open(path, kRw, &out));
    // Only the access mode is reported back, without the create and file-type flags. This scope
    // also leaves the file in place for the read-only open below.
    EXPECT_EQ(TAVREL_OPEN_READWRITE, out);
  }
  {
    File f;
    EXPECT_EQ(TAVREL_CANTOPEN, f.open(dir.file("missing"), TAVREL_OPEN_READWRITE));
  }
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the super-user";
  chmod(path.c_str(), 0444);
  File f;
  // The open succeeds although writing is not permitted, so a caller must look at the reported
  // flags to learn that it cannot write.
  ASSERT_EQ(TAVREL_OK, f.open(path, kRw, &out));
  EXPECT_EQ(TAVREL_OPEN_READONLY, out);
  int answer = -1;
  Vfs* vfs = tavrel3_vfs_find(nullptr);
  EXPECT_EQ(TAVREL_OK, tavrel3OsAccess(vfs, path.c_str(), TAVREL_ACCESS_READWRITE, &answer));
  // The result code says that the check itself worked; whether access is granted is in the answer.
  EXPECT_EQ(0, answer);
  EXPECT_EQ(TAVREL_OK, tavrel3OsAccess(vfs, path.c_str(), TAVREL_ACCESS_EXISTS, &answer));
  EXPECT_EQ(1, answer);
}

TEST(VfsTest, TemporaryFilesAreUnnamedAndGoneAfterClose) {
  TempDir dir;
  char* saved = tavrel3_temp_directory;
  std::string withSlashes = dir.path() + "//";
  // The global points into this local string, so the string must stay alive and unchanged until
  // the old pointer is restored. The doubled slash tests a directory name with trailing
  // separators.
  tavrel3_temp_directory = withSlashes.data();
  VfsFile* f = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3OsOpenMalloc(tavrel3_vfs_find(nullptr), nullptr, &f,
                                           0x1E | TAVREL_OPEN_TEMP_DB, nullptr));
  // One byte at offset 4095 makes the file 4096 bytes long.
  ASSERT_EQ(TAVREL_OK, tavrel3OsWrite(f, "x", 1, 4095));
  (void)tavrel3OsCloseFree(f);
  tavrel3_temp_directory = saved;
  // The file was created in the directory and removed at close.
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  for (auto& n : names) EXPECT_EQ(std::string::npos, n.find("lervat_")) << n;
}

TEST(VfsTest, DeleteAccessSleepAndTime) {
  TempDir dir;
  Vfs* vfs = tavrel3_vfs_find(nullptr);
  // A file that is already absent counts as deleted, but a missing directory in the path is an
  // error.
  EXPECT_EQ(TAVREL_OK, tavrel3OsDelete(vfs, dir.file("missing").c_str(), 0));
  EXPECT_EQ(TAVREL_IOERR_DELETE, tavrel3OsDelete(vfs, dir.file("nodir/x").c_str(), 0));
  {
    File f;
    ASSERT_EQ(TAVREL_OK, f.open(dir.file("x"), kRw));
  }
  int answer = -1;
  EXPECT_EQ(TAVREL_OK, tavrel3OsAccess(vfs, dir.file("x").c_str(), TAVREL_ACCESS_EXISTS, &answer));
  EXPECT_EQ(1, answer);
  EXPECT_EQ(TAVREL_OK, tavrel3OsDelete(vfs, dir.file("x").c_str(), 1));
  EXPECT_EQ(TAVREL_OK, tavrel3OsAccess(vfs, dir.file("x").c_str(), TAVREL_ACCESS_EXISTS, &answer));
  EXPECT_EQ(0, answer);
  EXPECT_EQ(TAVREL_OK,
            tavrel3OsAccess(vfs, dir.file("x").c_str(), TAVREL_ACCESS_READWRITE, &answer));
  EXPECT_EQ(0, answer);

  // The wait rounds up to a multiple of 1000 and the call answers the rounded amount: 1 gives
  // 1000, and 1001 gives 2000.
  EXPECT_EQ(1000, tavrel3OsSleep(vfs, 1));
  EXPECT_EQ(2000, tavrel3OsSleep(vfs, 1001));
  double now = 0;
  EXPECT_EQ(0, tavrel3OsCurrentTime(vfs, &now));
  // Times are Julian day numbers. Those days begin at noon, so midnight falls on a half.
  EXPECT_GT(now, 2458849.5);  // after 2020-01-01
  EXPECT_LT(now, 2488069.5);  // before 2100-01-01

  char path[600];
  // maxPathname is passed as the size of the output buffer, so path must be at least that large.
  EXPECT_EQ(TAVREL_OK, tavrel3OsFullPathname(vfs, "rel", vfs->maxPathname, path));
  EXPECT_EQ('/', path[0]);
  EXPECT_NE(nullptr, std::strstr(path, "/rel"));
  char a[16], b[16];
  EXPECT_EQ(16, vfs->randomness(vfs, 16, a));
  EXPECT_EQ(16, vfs->randomness(vfs, 16, b));
  EXPECT_NE(0, std::memcmp(a, b, 16));
}

// Two handles of one process on one file see each other's locks through the shared record.
TEST(VfsTest, TwoHandlesInOneProcessFollowTheLockProtocol) {
  TempDir dir;
  std::string path = dir.file("db");
  File a, b;
  ASSERT_EQ(TAVREL_OK, a.open(path, kRw));
  ASSERT_EQ(TAVREL_OK, b.open(path, kRw));

  EXPECT_EQ(TAVREL_OK, tavrel3OsLock(a.f, SHARED_LOCK));
  EXPECT_EQ(TAVREL_OK, tavrel3OsLock(a.f, SHARED_LOCK));  // not above current: no-op
  EXPECT_EQ(TAVREL_OK, tavrel3OsLock(b.f, SHARED_LOCK));
  EXPECT_EQ(0, a.reserved());
  EXPECT_EQ(TAVREL_OK, tavrel3OsLock(a.f, RESERVED_LOCK));
  EXPECT_EQ(1, a.reserved());
  // The reserved state is seen through either handle, not only the one that holds the lock.
  EXPECT_EQ(1, b.reserved());
  EXPECT_EQ(TAVREL_BUSY, tavrel3OsLock(b.f, RESERVED_LOCK));  // one writer at a time
  // b still reads: a's EXCLUSIVE request stops at PENDING
  EXPECT_EQ(TAVREL_BUSY, tavrel3OsLock(a.f, EXCLUSIVE_LOCK));
  // A refused request can still change the level: a keeps PENDING and can try again without
  // starting over.
  EXPECT_EQ(PENDING_LOCK, a.lockLevel());
  // PENDING keeps new readers out
  File c;
  ASSERT_EQ(TAVREL_OK, c.open(path, kRw));
  EXPECT_EQ(TAVREL_BUSY, tavrel3OsLock(c.f, SHARED_LOCK));
  EXPECT_EQ(NO_LOCK, c.lockLevel());
  EXPECT_EQ(TAVREL_OK, b.unlock(NO_LOCK));
  // b was the last reader besides a, so the repeated request now completes the step from PENDING.
  EXPECT_EQ(TAVREL_OK, tavrel3OsLock(a.f, EXCLUSIVE_LOCK));
  EXPECT_EQ(EXCLUSIVE_LOCK, a.lockLevel());
  EXPECT_EQ(TAVREL_BUSY, tavrel3OsLock(b.f, SHARED_LOCK));
  // Stepping down to SHARED also gives up the reserved state, which lets the other handles read
  // again.
  EXPECT_EQ(TAVREL_OK, a.unlock(SHARED_LOCK));
  EXPECT_EQ(SHARED_LOCK, a.lockLevel());
  EXPECT_EQ(TAVREL_OK, tavrel3OsLock(b.f, SHARED_LOCK));
  EXPECT_EQ(TAVREL_OK, tavrel3OsLock(c.f, SHARED_LOCK));
  EXPECT_EQ(0, c.reserved());
  EXPECT_EQ(TAVREL_OK, a.unlock(NO_LOCK));
  EXPECT_EQ(TAVREL_OK, b.unlock(NO_LOCK));
  EXPECT_EQ(TAVREL_OK, c.unlock(SHARED_LOCK));
  // Succeeds without RESERVED in between, but only because a and b have both let go.
  EXPECT_EQ(TAVREL_OK, tavrel3OsLock(c.f, EXCLUSIVE_LOCK));  // SHARED -> EXCLUSIVE directly
  EXPECT_EQ(TAVREL_OK, c.unlock(NO_LOCK));
}

// The same interplay seen from another process, through the real byte-range locks; and closing
// one descriptor of the file must not drop the locks another handle holds.
TEST(VfsTest, LocksAreSeenByOtherProcessesAndSurviveClosingAnotherHandle) {
  TempDir dir;
  std::string path = dir.file("db");
  File a;
  ASSERT_EQ(TAVREL_OK, a.open(path, kRw));
  // A baseline: with nothing locked the child gets every level, so the refusals below come from
  // a's locks.
  EXPECT_EQ(0, inChild([&] { return childLockUpTo(path, EXCLUSIVE_LOCK); }));

  ASSERT_EQ(TAVREL_OK, tavrel3OsLock(a.f, SHARED_LOCK));
  // Readers coexist and a holds only SHARED, so the child gets as far as RESERVED and is stopped
  // at EXCLUSIVE.
  EXPECT_EQ(EXCLUSIVE_LOCK, inChild([&] { return childLockUpTo(path, EXCLUSIVE_LOCK); }));
  ASSERT_EQ(TAVREL_OK, tavrel3OsLock(a.f, RESERVED_LOCK));
  EXPECT_EQ(RESERVED_LOCK, inChild([&] { return childLockUpTo(path, EXCLUSIVE_LOCK); }));
  EXPECT_EQ(1, inChild([&] {
              VfsFile* f = nullptr;
              tavrel3OsOpenMalloc(tavrel3_vfs_find(nullptr), path.c_str(), &f, kRw, nullptr);
              int out = 0;
              f->methods->checkReservedLock(f, &out);
              return out;
            }));
  {
    // Under POSIX, closing any descriptor of a file drops all record locks the process holds on
    // it. The child's check after this scope shows that a's RESERVED lock is still there.
    File b;  // opened and closed while a holds locks
    ASSERT_EQ(TAVREL_OK, b.open(path, kRw));
  }
  EXPECT_EQ(RESERVED_LOCK, inChild([&] { return childLockUpTo(path, EXCLUSIVE_LOCK); }));
  ASSERT_EQ(TAVREL_OK, tavrel3OsLock(a.f, EXCLUSIVE_LOCK));
  EXPECT_EQ(SHARED_LOCK, inChild([&] { return childLockUpTo(path, SHARED_LOCK); }));
  ASSERT_EQ(TAVREL_OK, a.unlock(SHARED_LOCK));
  EXPECT_EQ(EXCLUSIVE_LOCK, inChild([&] { return childLockUpTo(path, EXCLUSIVE_LOCK); }));
  ASSERT_EQ(TAVREL_OK, a.unlock(NO_LOCK));
  EXPECT_EQ(0, inChild([&] { return childLockUpTo(path, EXCLUSIVE_LOCK); }));
}

// A reader in another process holding SHARED while this one holds PENDING: the other process
// cannot take a new SHARED on a second handle, so the writer is not starved.
TEST(VfsTest, PendingInOneProcessKeepsNewReadersOfAnotherOut) {
  TempDir dir;
  std::string path = dir.file("db");
  File a, b;
  ASSERT_EQ(TAVREL_OK, a.open(path, kRw));
  ASSERT_EQ(TAVREL_OK, b.open(path, kRw));
  ASSERT_EQ(TAVREL_OK, tavrel3OsLock(a.f, SHARED_LOCK));
  ASSERT_EQ(TAVREL_OK, tavrel3OsLock(b.f, SHARED_LOCK));
  EXPECT_EQ(TAVREL_BUSY, tavrel3OsLock(a.f, EXCLUSIVE_LOCK));  // b reads
  EXPECT_EQ(PENDING_LOCK, a.lockLevel());
  // The child is refused even SHARED, although this process holds no more than PENDING.
  EXPECT_EQ(SHARED_LOCK, inChild([&] { return childLockUpTo(path, SHARED_LOCK); }));
  ASSERT_EQ(TAVREL_OK, b.unlock(NO_LOCK));
  EXPECT_EQ(TAVREL_OK, tavrel3OsLock(a.f, EXCLUSIVE_LOCK));
  ASSERT_EQ(TAVREL_OK, a.unlock(NO_LOCK));
}

TEST(VfsTest, PendingByteIsConfigurable) {
  TempDir dir;
  std::string path = dir.file("db");
  std::uint32_t saved = tavrel3PendingByte;
  // Set before any lock is taken, because lock positions are derived from it.
  tavrel3PendingByte = 0x10000;
  File a;
  ASSERT_EQ(TAVREL_OK, a.open(path, kRw));
  ASSERT_EQ(TAVREL_OK, tavrel3OsLock(a.f, SHARED_LOCK));
  ASSERT_EQ(TAVREL_OK, tavrel3OsLock(a.f, RESERVED_LOCK));
  int childSees = inChild([&] {
    int fd = ::open(path.c_str(), O_RDWR);
    struct flock l{};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    // One past the pending byte, 0x10000 + 1, is where the RESERVED lock is expected.
    l.l_start = 0x10001;
    l.l_len = 1;
    // F_GETLK takes no lock: it overwrites l with a conflicting one, or sets the type to F_UNLCK
    // when there is none. The child asks because a process never conflicts with its own record
    // locks.
    fcntl(fd, F_GETLK, &l);
    return l.l_type == F_WRLCK ? 1 : 0;
  });
  EXPECT_EQ(1, childSees);
  // Unlock before restoring the byte, so that the same positions are released that were locked.
  ASSERT_EQ(TAVREL_OK, a.unlock(NO_LOCK));
  tavrel3PendingByte = saved;
}

// Closing a handle that still holds a lock releases it: nothing stays locked, nothing leaks.
TEST(VfsTest, ClosingALockedHandleReleasesItsLock) {
  TempDir dir;
  std::string path = dir.file("db");
  {
    File a;
    ASSERT_EQ(TAVREL_OK, a.open(path, kRw));
    ASSERT_EQ(TAVREL_OK, tavrel3OsLock(a.f, SHARED_LOCK));
    ASSERT_EQ(TAVREL_OK, tavrel3OsLock(a.f, RESERVED_LOCK));
  }
  // a's destructor closed the handle without an unlock call, so a child that gets every level
  // shows that closing alone released RESERVED.
  EXPECT_EQ(0, inChild([&] { return childLockUpTo(path, EXCLUSIVE_LOCK); }));
  File b;
  ASSERT_EQ(TAVREL_OK, b.open(path, kRw));
  EXPECT_EQ(TAVREL_OK, tavrel3OsLock(b.f, SHARED_LOCK));
  EXPECT_EQ(TAVREL_OK, tavrel3OsLock(b.f, EXCLUSIVE_LOCK));
  EXPECT_EQ(TAVREL_OK, b.unlock(NO_LOCK));
}
