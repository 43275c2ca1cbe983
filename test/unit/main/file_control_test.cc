// tavrel3_file_control reaches the named database's open file; tavrel3_open16 makes a new
// database store UTF-16LE text.
#include <gtest/gtest.h>

#include <string>

#include "main/connection.h"
#include "main/tavrel3.h"
#include "os/vfs.h"
#include "parse/schema.h"
#include "support/temp_dir.h"

TEST(FileControlTest, ReachesTheNamedDatabasesFile) {
  TempDir dir;
  Connection* c = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3_open(dir.file("fc.db").c_str(), &c));
  struct Case {
    const char* name;
    int rc;
  };
  const Case cases[] = {
      {nullptr, TAVREL_OK},                           // the first entry
      {"main", TAVREL_OK},      {"MAIN", TAVREL_OK},  // names compare ignoring case
      {"temp", TAVREL_ERROR},                         // no B-tree until something needs it
      {"nosuch", TAVREL_ERROR},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name != nullptr ? k.name : "(null)");
    int lock = -1;
    EXPECT_EQ(k.rc, tavrel3_file_control(c, k.name, TAVREL_FCNTL_LOCKSTATE, &lock));
    if (k.rc == TAVREL_OK) EXPECT_EQ(0, lock);  // nothing read yet: no lock held
  }
  EXPECT_EQ(TAVREL_OK, tavrel3_close(c));
  EXPECT_EQ(TAVREL_MISUSE, tavrel3_file_control(nullptr, nullptr, TAVREL_FCNTL_LOCKSTATE, nullptr));
}

TEST(FileControlTest, AnInMemoryDatabaseHasNoFile) {
  Connection* c = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3_open(":memory:", &c));
  int lock = -1;
  EXPECT_EQ(TAVREL_ERROR, tavrel3_file_control(c, "main", TAVREL_FCNTL_LOCKSTATE, &lock));
  EXPECT_EQ(TAVREL_OK, tavrel3_close(c));
}

TEST(Open16Test, NewDatabaseStoresUtf16LittleEndianText) {
  TempDir dir;
  std::string path = dir.file("wide.db");
  std::u16string wide(path.begin(), path.end());
  Connection* c = reinterpret_cast<Connection*>(1);
  ASSERT_EQ(TAVREL_OK, tavrel3_open16(wide.c_str(), &c));
  ASSERT_NE(nullptr, c);
  ASSERT_NE(nullptr, c->databases[0].schema);
  EXPECT_EQ(TAVREL_UTF16LE, c->databases[0].schema->encoding);
  EXPECT_EQ(TAVREL_OK, tavrel3_close(c));
  // The plain open of another new file keeps UTF-8.
  ASSERT_EQ(TAVREL_OK, tavrel3_open(dir.file("narrow.db").c_str(), &c));
  EXPECT_EQ(TAVREL_UTF8, c->databases[0].schema->encoding);
  EXPECT_EQ(TAVREL_OK, tavrel3_close(c));
}
