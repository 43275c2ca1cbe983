// The connection's busy handling as the B-tree layer sees it: a second connection holds the
// file's lock while the first one tries to read, with a handler set by tavrel3_busy_handler or
// tavrel3_busy_timeout.
#include <gtest/gtest.h>

#include <vector>

#include "btree/btree.h"
#include "main/connection.h"
#include "main/tavrel3.h"
#include "support/temp_dir.h"

namespace {
class BusyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TAVREL_OK, tavrel3_open(":memory:", &reader_));
    ASSERT_EQ(TAVREL_OK, tavrel3_open(":memory:", &writer_));
    std::string file = dir_.file("busy.db");
    int flags = TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE | TAVREL_OPEN_MAIN_DB;
    ASSERT_EQ(TAVREL_OK,
              tavrel3BtreeFactory(reader_, reader_->vfs, file.c_str(), 0, 100, flags, &readBt_));
    ASSERT_EQ(TAVREL_OK,
              tavrel3BtreeFactory(writer_, writer_->vfs, file.c_str(), 0, 100, flags, &writeBt_));
    // The writer holds the exclusive lock until it commits.
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(writeBt_, 2));
  }
  void TearDown() override {
    (void)tavrel3BtreeRollback(writeBt_);
    EXPECT_EQ(TAVREL_OK, tavrel3BtreeClose(readBt_));
    EXPECT_EQ(TAVREL_OK, tavrel3BtreeClose(writeBt_));
    EXPECT_EQ(TAVREL_OK, tavrel3_close(reader_));
    EXPECT_EQ(TAVREL_OK, tavrel3_close(writer_));
  }
  TempDir dir_;
  Connection* reader_ = nullptr;
  Connection* writer_ = nullptr;
  Btree* readBt_ = nullptr;
  Btree* writeBt_ = nullptr;
};

struct Calls {
  std::vector<int> counts;
  int giveUpAt;        // answer 0 on this count
  int releaseAt = -1;  // commit the writer on this count
  Btree* writer = nullptr;
};

int recordingHandler(void* arg, int count) {
  auto* calls = static_cast<Calls*>(arg);
  calls->counts.push_back(count);
  if (count == calls->releaseAt) EXPECT_EQ(TAVREL_OK, tavrel3BtreeCommit(calls->writer));
  return count == calls->giveUpAt ? 0 : 1;
}
}  // namespace

TEST_F(BusyTest, WithoutAHandlerTheLockFailsAtOnce) {
  EXPECT_EQ(TAVREL_BUSY, tavrel3BtreeBeginTrans(readBt_, 0));
}

TEST_F(BusyTest, HandlerIsCalledWithRisingCountsUntilItGivesUp) {
  Calls calls{.counts = {}, .giveUpAt = 3};
  ASSERT_EQ(TAVREL_OK, tavrel3_busy_handler(reader_, recordingHandler, &calls));
  EXPECT_EQ(TAVREL_BUSY, tavrel3BtreeBeginTrans(readBt_, 0));
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), calls.counts);
  EXPECT_EQ(-1, reader_->busyCount);
  // Setting a handler starts the count again.
  ASSERT_EQ(TAVREL_OK, tavrel3_busy_handler(reader_, recordingHandler, &calls));
  EXPECT_EQ(0, reader_->busyCount);
}

TEST_F(BusyTest, RetryingSucceedsOnceTheOtherConnectionCommits) {
  Calls calls{.counts = {}, .giveUpAt = 100, .releaseAt = 2, .writer = writeBt_};
  ASSERT_EQ(TAVREL_OK, tavrel3_busy_handler(reader_, recordingHandler, &calls));
  EXPECT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(readBt_, 0));
  EXPECT_EQ((std::vector<int>{0, 1, 2}), calls.counts);
  EXPECT_EQ(TAVREL_OK, tavrel3BtreeCommit(readBt_));
}

TEST_F(BusyTest, TimeoutGivesUpAndZeroRemovesTheHandler) {
  ASSERT_EQ(TAVREL_OK, tavrel3_busy_timeout(reader_, 20));
  EXPECT_EQ(TAVREL_BUSY, tavrel3BtreeBeginTrans(readBt_, 0));
  EXPECT_EQ(-1, reader_->busyCount);  // the default callback gave up
  ASSERT_EQ(TAVREL_OK, tavrel3_busy_timeout(reader_, 0));
  EXPECT_EQ(nullptr, reader_->busyHandler);
  EXPECT_EQ(TAVREL_BUSY, tavrel3BtreeBeginTrans(readBt_, 0));
}
