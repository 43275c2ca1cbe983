// tavrel3_file_control: hands a file-control operation to the open file of one attached
// database. Apart from connection.cc because it reaches through the B-tree into the pager.
#include "btree/btree.h"
#include "main/connection.h"
#include "main/tavrel3.h"
#include "os/mutex.h"
#include "os/vfs.h"
#include "pager/pager.h"
#include "parse/schema.h"
#include "util/util.h"

int tavrel3_file_control(Connection* c, const char* databaseName, int op, void* arg) {
  if (!tavrel3SafetyCheckOk(c)) return TAVREL_MISUSE;
  MutexGuard guard(c->mutex);
  for (int i = 0; i < c->databaseCount && c->databases != nullptr; i++) {
    AttachedDb* d = &c->databases[i];
    if (databaseName != nullptr &&
        (d->name == nullptr || tavrel3StrICmp(databaseName, d->name) != 0)) {
      continue;
    }
    Btree* bt = d->btree;
    if (bt == nullptr) return TAVREL_ERROR;
    int rc = TAVREL_ERROR;
    tavrel3BtreeEnter(bt);
    VfsFile* file = tavrel3PagerFile(tavrel3BtreePager(bt));
    if (file != nullptr && file->methods != nullptr && file->methods->fileControl != nullptr) {
      rc = file->methods->fileControl(file, op, arg);
    }
    tavrel3BtreeLeave(bt);
    return rc;
  }
  return TAVREL_ERROR;
}
