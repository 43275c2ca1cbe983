// Locking between pagers of one process and of two processes, and a real crash: a child that
// commits in a loop is killed at random moments and the parent recovers its hot journal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "os/vfs.h"
#include "pager/pager.h"
#include "pager/pcache.h"
#include "support/pager_fixture.h"
#include "support/temp_dir.h"

namespace {

struct Conn {
  Pager* pager = nullptr;
  CachedPage* one = nullptr;
  int busyCalls = 0;
  int busyAllowed = 0;  // the handler answers "retry" this many times
  explicit Conn(const std::string& path) {
    EXPECT_EQ(TAVREL_OK, openTestPager(tavrel3UnixVfs(), path, &pager));
    tavrel3PagerSetBusyhandler(pager, busy, this);
  }
  ~Conn() {
    release();
    tavrel3PagerClose(pager);
  }
  static int busy(void* arg) {
    auto* c = static_cast<Conn*>(arg);
    return c->busyCalls++ < c->busyAllowed;
  }
  int read() { return tavrel3PagerAcquire(pager, 1, &one, 0); }
  void release() {
    tavrel3PagerUnref(one);
    one = nullptr;
  }
};

// Blocks until the other side writes one byte.
void waitFor(int fd) {
  char c;
  ASSERT_EQ(1, ::read(fd, &c, 1));
}
void signal(int fd) { ASSERT_EQ(1, ::write(fd, "x", 1)); }

}  // namespace

TEST(PagerLockTest, WriterWaitsForReadersAndKeepsNewOnesOut) {
  TempDir dir;
  std::string path = dir.file("db");
  createDatabase(path, {1, 1, 1});
  Conn a(path), b(path), c(path);
  ASSERT_EQ(TAVREL_OK, a.read());
  ASSERT_EQ(TAVREL_OK, b.read());
  ASSERT_EQ(TAVREL_OK, tavrel3PagerBegin(b.pager, 0));
  EXPECT_EQ(TAVREL_BUSY, tavrel3PagerBegin(a.pager, 0));  // one writer at a time, no waiting
  EXPECT_EQ(0, a.busyCalls);
  ASSERT_EQ(TAVREL_OK, writeState(b.pager, {1, 1, 1}, {2, 2, 2}));
  b.busyAllowed = 3;
  EXPECT_EQ(TAVREL_BUSY, tavrel3PagerCommitPhaseOne(b.pager, nullptr, 0));
  EXPECT_EQ(4, b.busyCalls);  // three retries, then the handler gave up
  // b holds PENDING now: a new reader is refused, the old one still reads.
  EXPECT_EQ(TAVREL_BUSY, c.read());
  CachedPage* pg = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3PagerAcquire(a.pager, 2, &pg, 0));
  EXPECT_EQ(1, pageVersion(static_cast<unsigned char*>(pg->data), 2));
  tavrel3PagerUnref(pg);
  a.release();  // the last reader leaves
  ASSERT_EQ(TAVREL_OK, tavrel3PagerCommitPhaseOne(b.pager, nullptr, 0));
  ASSERT_EQ(TAVREL_OK, tavrel3PagerCommitPhaseTwo(b.pager));
  b.release();
  ASSERT_EQ(TAVREL_OK, c.read());
  ASSERT_EQ(TAVREL_OK, tavrel3PagerAcquire(c.pager, 2, &pg, 0));
  EXPECT_EQ(2, pageVersion(static_cast<unsigned char*>(pg->data), 2));
  tavrel3PagerUnref(pg);
  // a's cache held version 1 of page 2; the change counter tells it to forget that.
  ASSERT_EQ(TAVREL_OK, a.read());
  ASSERT_EQ(TAVREL_OK, tavrel3PagerAcquire(a.pager, 2, &pg, 0));
  EXPECT_EQ(2, pageVersion(static_cast<unsigned char*>(pg->data), 2));
  tavrel3PagerUnref(pg);
}

TEST(PagerLockTest, ReaderInAnotherProcessBlocksCommitUntilItLeaves) {
  TempDir dir;
  std::string path = dir.file("db");
  createDatabase(path, {1, 1, 1});
  int toChild[2], toParent[2];
  ASSERT_EQ(0, pipe(toChild));
  ASSERT_EQ(0, pipe(toParent));
  pid_t pid = fork();
  if (pid == 0) {
    // Child: read, tell the parent, hold SHARED until told; then try a new read while the
    // parent holds PENDING, report the result, and finish.
    Pager* p = nullptr;
    CachedPage* one = nullptr;
    if (openTestPager(tavrel3UnixVfs(), path, &p) != TAVREL_OK) _exit(10);
    if (tavrel3PagerAcquire(p, 1, &one, 0) != TAVREL_OK) _exit(11);
    (void)!::write(toParent[1], "r", 1);
    char cmd;
    if (::read(toChild[0], &cmd, 1) != 1) _exit(12);
    tavrel3PagerUnref(one);  // leave: unlocks
    if (::read(toChild[0], &cmd, 1) != 1) _exit(13);
    int rc = tavrel3PagerAcquire(p, 1, &one, 0);
    char answer = rc == TAVREL_BUSY ? 'b' : 'o';
    tavrel3PagerUnref(one);
    (void)!::write(toParent[1], &answer, 1);
    tavrel3PagerClose(p);
    _exit(0);
  }
  waitFor(toParent[0]);
  {
    Conn w(path);
    ASSERT_EQ(TAVREL_OK, w.read());
    ASSERT_EQ(TAVREL_OK, tavrel3PagerBegin(w.pager, 0));
    ASSERT_EQ(TAVREL_OK, writeState(w.pager, {1, 1, 1}, {2, 2, 2}));
    EXPECT_EQ(TAVREL_BUSY, tavrel3PagerCommitPhaseOne(w.pager, nullptr, 0));
    signal(toChild[1]);  // the reader leaves
    // Wait for it through the busy handler, as a busy timeout would.
    w.busyAllowed = 1000000;
    ASSERT_EQ(TAVREL_OK, tavrel3PagerCommitPhaseOne(w.pager, nullptr, 0));
    // EXCLUSIVE held (phase one done, journal not yet finalised): new readers are refused.
    signal(toChild[1]);
    char answer = 0;
    ASSERT_EQ(1, ::read(toParent[0], &answer, 1));
    EXPECT_EQ('b', answer);
    ASSERT_EQ(TAVREL_OK, tavrel3PagerCommitPhaseTwo(w.pager));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ((PageState{2, 2, 2}), readState(path));
}

// The child commits transactions v = 1, 2, ... that set every page to version v (and vary the
// size), and reports each commit after phase two. SIGKILL stops it anywhere; the file must then
// hold exactly the last reported version or the one after it.
TEST(PagerCrashTest, KilledWriterLosesNothingItConfirmed) {
  TempDir dir;
  std::string path = dir.file("db");
  createDatabase(path, PageState(20, 0));
  std::mt19937 random(12345);
  int base = 0;
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      Pager* p = nullptr;
      if (openTestPager(tavrel3UnixVfs(), path, &p) != TAVREL_OK) _exit(1);
      tavrel3PagerSetCachesize(p, 10);  // spills, so the file changes before commit
      PageState state = readState(path);
      for (int v = base + 1;; v++) {
        CachedPage* one = nullptr;
        if (tavrel3PagerAcquire(p, 1, &one, 0) != TAVREL_OK) _exit(2);
        PageState next(static_cast<size_t>(15 + v % 11), v);
        int rc = tavrel3PagerBegin(p, 0);
        if (rc == TAVREL_OK) rc = writeState(p, state, next);
        if (rc == TAVREL_OK) rc = tavrel3PagerCommitPhaseOne(p, nullptr, 0);
        if (rc == TAVREL_OK) rc = tavrel3PagerCommitPhaseTwo(p);
        tavrel3PagerUnref(one);
        if (rc != TAVREL_OK) _exit(3);
        state = next;
        if (::write(fds[1], &v, sizeof v) != sizeof v) _exit(4);
      }
    }
    close(fds[1]);
    // Let it run a little, a different time each round.
    usleep(static_cast<useconds_t>(2000 + random() % 30000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    int confirmed = base, v;
    while (::read(fds[0], &v, sizeof v) == sizeof v) confirmed = v;
    close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << status;
    PageState s = readState(path);
    ASSERT_FALSE(s.empty());
    int got = s[0];
    EXPECT_TRUE(got == confirmed || got == confirmed + 1)
        << "confirmed " << confirmed << ", file " << describe(s);
    EXPECT_EQ(PageState(static_cast<size_t>(got == 0 ? 20 : 15 + got % 11), got), s);
    base = got;
  }
}
