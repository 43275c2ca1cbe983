// Code generation of the data-changing statements INSERT, UPDATE and DELETE and the machinery
// they share: opening a table with its indexes, index keys, row deletion with its index
// entries, constraint checks under the conflict algorithms, writing a row, AUTOINCREMENT
// bookkeeping. Every routine emits into the Parse's program and stops at the first error.
//
// Cursor layout of a table being written: the table on cursor c, its indexes on c+1, c+2, ...
// in the order of the table's index list. Row registers: R the rowid, R+1.. one per column in
// table order (the INTEGER PRIMARY KEY column's register holds NULL: its value is the rowid).
#pragma once

#include "parse/parse.h"
#include "parse/parse_tree.h"

struct Table;
struct Index;

// Flags in P5 of the Insert instruction of a table row.
constexpr int OPFLAG_NCHANGE = 0x01;     // count the change
constexpr int OPFLAG_LASTROWID = 0x02;   // remember the rowid as the last inserted one
constexpr int OPFLAG_ISUPDATE = 0x04;    // part of an UPDATE (the update hook says so)
constexpr int OPFLAG_APPEND = 0x08;      // the rowid is likely larger than every other one

// The statements. Each takes over every tree it is given and frees it.
void tavrel3Insert(Parse* parse, SrcList* table, ExprList* values, Select* select,
                   IdList* columns, int conflict);
void tavrel3Update(Parse* parse, SrcList* table, ExprList* changes, Expr* where, int conflict);
void tavrel3DeleteFrom(Parse* parse, SrcList* table, Expr* where);

// The table of a one-item FROM list, stored in the item (reference counted) with its INDEXED
// BY index attached; null after reporting an error.
Table* tavrel3SrcListLookup(Parse* parse, SrcList* from);
// Releases the table reference tavrel3SrcListLookup stored in each item, then frees the list.
void dmlSrcListRelease(Parse* parse, SrcList* from);
// Reports and returns 1 when table may not be written by this statement.
int tavrel3IsReadOnly(Parse* parse, Table* table, int viewFlag);

// Opens the table on firstCursor and each index on the cursors after it (opcode OP_OpenRead
// or OP_OpenWrite); returns the number of indexes.
int tavrel3OpenTableAndIndices(Parse* parse, Table* table, int firstCursor, int opcode);
// Codes the key of index for the row under tableCursor into key-column-count + 1 registers
// (rowid last) and, with makeRecord, a record of them into target. Returns the first register
// of the key columns; the range is released (still valid until the next allocation).
int tavrel3GenerateIndexKey(Parse* parse, Index* index, int tableCursor, int target,
                            int makeRecord);
// Deletes the index entries of the row under tableCursor for every index whose register in
// indexRegisters is non-zero (all when indexRegisters is null).
void tavrel3GenerateRowIndexDelete(Parse* parse, Table* table, int tableCursor,
                                   const int* indexRegisters);
// Deletes the row whose rowid is in rowidRegister with all its index entries.
void tavrel3GenerateRowDelete(Parse* parse, Table* table, int tableCursor, int rowidRegister,
                              int countIt);
// NOT NULL, CHECK, rowid and UNIQUE checks of the row in registers rowidRegister.. with the
// conflict algorithms; builds each index key (indexRegisters[i] != 0) on the way.
void tavrel3GenerateConstraintChecks(Parse* parse, Table* table, int tableCursor,
                                     int rowidRegister, int* indexRegisters, int rowidMayChange,
                                     int isUpdate, int overrideConflict, int ignoreLabel);
// Writes the index keys and the row built by the checks.
void tavrel3CompleteInsertion(Parse* parse, Table* table, int tableCursor, int rowidRegister,
                              const int* indexRegisters, int isUpdate, int newRowCursor,
                              int appendHint);

// Sets P4 of the last instruction to the affinity string of a table row or an index key
// (built once and kept in the Table or Index).
void dmlTableAffinityStr(Parse* parse, Table* table);
void dmlIndexAffinityStr(Parse* parse, Index* index);

// Codes stored column `column` of table (the rowid for the INTEGER PRIMARY KEY column) of the
// row under cursor into target, with the column's default for rows stored before the column
// existed.
void dmlCodeGetColumn(Parse* parse, Table* table, int column, int cursor, int target);

// Binds the names in e that refer to columns of the single table of item (on item->cursor)
// and resolves the rest of e in a scope over from. Returns non-zero after an error.
int dmlResolveExpr(Parse* parse, SrcList* from, Expr* e);

// The index of the database holding table.
int dmlTableDatabase(Parse* parse, const Table* table);

// Codes the "rows inserted/updated/deleted" result row of counter.
void dmlCountResult(Parse* parse, int counter, const char* name);
