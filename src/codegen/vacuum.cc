// VACUUM: compiled to the single "Vacuum" instruction, whose work rebuilds the main database
// through a temporary one. The main database changes only in the final page copy, inside its
// own exclusive transaction: any failure before or during it leaves the file as it was.
#include <cstdint>
#include <cstring>

#include "btree/btree.h"
#include "codegen/pragma.h"
#include "main/backup.h"
#include "main/connection.h"
#include "main/statement.h"
#include "parse/parse_int.h"
#include "parse/schema.h"
#include "util/printf.h"
#include "vdbe/opcodes.h"
#include "vdbe/vdbe.h"

void tavrel3Vacuum(Parse* parse) {
  Vdbe* v = tavrel3GetVdbe(parse);
  if (v != nullptr) tavrel3VdbeAddOp2(v, OP_Vacuum, 0, 0);
}

// Keeps the first failure's message: the connection's message is replaced by every later
// statement (and by the cleanup), so it is copied at once.
static void noteFailure(Connection* c, char** errMsg, int rc) {
  if (*errMsg != nullptr || rc == TAVREL_NOMEM) return;
  const char* message = tavrel3_errmsg(c);
  *errMsg = tavrel3MPrintf(c, "%s", message != nullptr ? message : tavrel3ErrStr(rc));
}

// Prepares sql and steps it to completion.
static int execSql(Connection* c, char** errMsg, const char* sql) {
  if (sql == nullptr) return TAVREL_NOMEM;
  tavrel3_stmt* statement = nullptr;
  int rc = tavrel3_prepare(c, sql, -1, &statement, nullptr);
  if (rc != TAVREL_OK) {
    noteFailure(c, errMsg, rc);
    return rc;
  }
  if (statement == nullptr) return TAVREL_OK;
  while (tavrel3_step(statement) == TAVREL_ROW) {
  }
  rc = tavrel3_finalize(statement);
  if (rc != TAVREL_OK) noteFailure(c, errMsg, rc);
  return rc;
}

// Runs query and executes, with execSql, the text of the first column of each of its rows,
// stopping at the first failure.
static int execExecSql(Connection* c, char** errMsg, const char* query) {
  tavrel3_stmt* statement = nullptr;
  int rc = tavrel3_prepare(c, query, -1, &statement, nullptr);
  if (rc != TAVREL_OK) {
    noteFailure(c, errMsg, rc);
    return rc;
  }
  if (statement == nullptr) return TAVREL_OK;
  while (tavrel3_step(statement) == TAVREL_ROW) {
    const char* sql = reinterpret_cast<const char*>(tavrel3_column_text(statement, 0));
    if (sql == nullptr) continue;  // a row without text generates nothing
    rc = execSql(c, errMsg, sql);
    if (rc != TAVREL_OK) {
      (void)tavrel3_finalize(statement);  // the generated statement's failure is reported
      return rc;
    }
  }
  rc = tavrel3_finalize(statement);
  if (rc != TAVREL_OK) noteFailure(c, errMsg, rc);
  return rc;
}

// The statements that rebuild the main database's content in vacuum_db, in this order. Every
// source table is named with "main.": an unqualified name would find a temp table of the same
// name first and fill the rebuilt table with its rows.
static const char* const kCopyQueries[] = {
    "SELECT 'CREATE TABLE vacuum_db.' || substr(sql,14) "
    "  FROM tavrel_master WHERE type='table' AND name!='tavrel_sequence'"
    "   AND rootpage>0",
    "SELECT 'CREATE INDEX vacuum_db.' || substr(sql,14)"
    "  FROM tavrel_master WHERE sql LIKE 'CREATE INDEX %' ",
    "SELECT 'CREATE UNIQUE INDEX vacuum_db.' || substr(sql,21) "
    "  FROM tavrel_master WHERE sql LIKE 'CREATE UNIQUE INDEX %'",
    "SELECT 'INSERT INTO vacuum_db.' || quote(name) "
    "|| ' SELECT * FROM main.' || quote(name) || ';'"
    "FROM tavrel_master "
    "WHERE type = 'table' AND name!='tavrel_sequence' "
    "  AND rootpage>0",
    "SELECT 'DELETE FROM vacuum_db.' || quote(name) || ';' "
    "FROM vacuum_db.tavrel_master WHERE name='tavrel_sequence' ",
    "SELECT 'INSERT INTO vacuum_db.' || quote(name) "
    "|| ' SELECT * FROM main.' || quote(name) || ';' "
    "FROM vacuum_db.tavrel_master WHERE name=='tavrel_sequence';",
};
static const char kCopyViewsAndTriggers[] =
    "INSERT INTO vacuum_db.tavrel_master "
    "  SELECT type, name, tbl_name, rootpage, sql"
    "    FROM tavrel_master"
    "   WHERE type='view' OR type='trigger'"
    "      OR (type='table' AND rootpage=0)";

// Meta values carried from the main database into the rebuilt one, with the amount added:
// the schema cookie moves on (other connections must reload the schema); the default cache
// size, the text encoding and the user version stay.
struct MetaCopy {
  int index;
  std::uint32_t add;
};
static const MetaCopy kMetaCopies[] = {{1, 1}, {3, 0}, {5, 0}, {6, 0}};

// The preconditions are checked before anything is touched; whatever happens afterwards, the
// connection's flags, change counters and auto-commit mode are restored, the temporary
// database is closed and detached, and the schemas are read again on next use.
int tavrel3RunVacuum(char** errMsg, Connection* c) {
  *errMsg = nullptr;
  if (!c->autoCommit) {
    *errMsg = tavrel3MPrintf(c, "cannot VACUUM from within a transaction");
    return TAVREL_ERROR;
  }
  if (c->activeStatementCount > 1) {
    *errMsg = tavrel3MPrintf(c, "cannot VACUUM - SQL statements in progress");
    return TAVREL_ERROR;
  }
  const int savedFlags = c->flags;
  const int savedChanges = c->changeCount;
  const int savedTotalChanges = c->totalChangeCount;
  c->flags |= TAVREL_WriteSchema | TAVREL_IgnoreChecks;
  // The copy statements are the engine's own: an authorizer that answered IGNORE to writes
  // into another database, or to reading a column, would rebuild the file without those rows
  // or values and lose them for good. It is not asked while they run.
  auto* const savedAuthorizer = c->authorizer;
  void* const savedAuthorizerArg = c->authorizerArg;
  c->authorizer = nullptr;
  c->authorizerArg = nullptr;
  // Nor does the update hook hear of them: the copy into vacuum_db changes no row of the
  // database the application sees.
  auto* const savedUpdateHook = c->updateHook;
  void* const savedUpdateArg = c->updateArg;
  c->updateHook = nullptr;
  c->updateArg = nullptr;

  Btree* main = c->databases[0].btree;
  const bool mainInMemory = tavrel3BtreeIsMemdb(main) != 0;
  AttachedDb* vacuumDb = nullptr;  // the slot stays in place: nothing attaches meanwhile
  int rc = execSql(c, errMsg, "ATTACH '' AS vacuum_db;");
  if (rc == TAVREL_OK) {
    vacuumDb = &c->databases[c->databaseCount - 1];
    Btree* temp = vacuumDb->btree;
    const int reserve = tavrel3BtreeGetReserve(main);
    if (tavrel3BtreeSetPageSize(temp, tavrel3BtreeGetPageSize(main), reserve) != TAVREL_OK ||
        (!mainInMemory && tavrel3BtreeSetPageSize(temp, c->nextPageSize, reserve) != TAVREL_OK) ||
        c->allocFailed) {
      rc = TAVREL_NOMEM;
    }
  }
  if (rc == TAVREL_OK) rc = execSql(c, errMsg, "PRAGMA vacuum_db.synchronous=OFF");
  if (rc == TAVREL_OK) {
    Btree* temp = vacuumDb->btree;
    (void)tavrel3BtreeSetAutoVacuum(
        temp, c->nextAutoVacuum >= 0 ? c->nextAutoVacuum : tavrel3BtreeGetAutoVacuum(main));
    rc = execSql(c, errMsg, "BEGIN EXCLUSIVE;");
  }
  for (const char* query : kCopyQueries) {
    if (rc != TAVREL_OK) break;
    rc = execExecSql(c, errMsg, query);
  }
  if (rc == TAVREL_OK) rc = execSql(c, errMsg, kCopyViewsAndTriggers);
  if (rc == TAVREL_OK) {
    Btree* temp = vacuumDb->btree;
    for (const MetaCopy& m : kMetaCopies) {
      std::uint32_t value = 0;
      rc = tavrel3BtreeGetMeta(main, m.index, &value);
      if (rc == TAVREL_OK) rc = tavrel3BtreeUpdateMeta(temp, m.index, value + m.add);
      if (rc != TAVREL_OK) break;
    }
    if (rc == TAVREL_OK) rc = tavrel3BackupCopyFile(c, main, temp);
    if (rc == TAVREL_OK) rc = tavrel3BtreeCommit(temp);
    if (rc == TAVREL_OK) {
      (void)tavrel3BtreeSetAutoVacuum(main, tavrel3BtreeGetAutoVacuum(temp));
      rc = tavrel3BtreeSetPageSize(main, tavrel3BtreeGetPageSize(temp),
                                   tavrel3BtreeGetReserve(temp));
    }
    if (rc != TAVREL_OK && *errMsg == nullptr && rc != TAVREL_NOMEM) {
      *errMsg = tavrel3MPrintf(c, "%s", tavrel3ErrStr(rc));
    }
  }

  c->flags = savedFlags;
  c->authorizer = savedAuthorizer;
  c->authorizerArg = savedAuthorizerArg;
  c->updateHook = savedUpdateHook;
  c->updateArg = savedUpdateArg;
  c->changeCount = savedChanges;
  c->totalChangeCount = savedTotalChanges;
  c->autoCommit = 1;
  if (vacuumDb != nullptr) {
    // Closing rolls back whatever the temporary database still has open.
    if (vacuumDb->schema != nullptr) tavrel3SchemaFree(vacuumDb->schema);
    (void)tavrel3BtreeClose(vacuumDb->btree);
    vacuumDb->btree = nullptr;
    vacuumDb->schema = nullptr;
  }
  tavrel3ResetInternalSchema(c, 0);
  if (c->allocFailed) rc = TAVREL_NOMEM;
  return rc;
}
