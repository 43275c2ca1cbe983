// The statement interface: preparing SQL into programs, binding parameters, stepping, reading
// result columns, and the calls SQL function implementations use for their arguments, results,
// aggregate state and auxiliary data. Pointers returned by the text and blob accessors stay
// valid until the next conversion of the same value, the next step, reset or finalize.
#pragma once

#include <cstdint>

#include "main/tavrel3.h"
#include "parse/func_def.h"

struct Connection;
struct Vdbe;
struct Mem;
struct FuncContext;

typedef Vdbe tavrel3_stmt;

// Preparing. The tail points just past the compiled statement.
int tavrel3_prepare(Connection* c, const char* sql, int byteCount, tavrel3_stmt** out,
                    const char** tail);
int tavrel3_prepare_v2(Connection* c, const char* sql, int byteCount, tavrel3_stmt** out,
                       const char** tail);
int tavrel3_prepare16(Connection* c, const void* sql, int byteCount, tavrel3_stmt** out,
                      const void** tail);
int tavrel3_prepare16_v2(Connection* c, const void* sql, int byteCount, tavrel3_stmt** out,
                         const void** tail);

// Stepping and ending.
int tavrel3_step(tavrel3_stmt* s);
int tavrel3_reset(tavrel3_stmt* s);
int tavrel3_finalize(tavrel3_stmt* s);
int tavrel3_expired(tavrel3_stmt* s);
const char* tavrel3_sql(tavrel3_stmt* s);
Connection* tavrel3_db_handle(tavrel3_stmt* s);
tavrel3_stmt* tavrel3_next_stmt(Connection* c, tavrel3_stmt* s);
int tavrel3_stmt_status(tavrel3_stmt* s, int counter, int reset);
constexpr int TAVREL_STMTSTATUS_FULLSCAN_STEP = 1;
constexpr int TAVREL_STMTSTATUS_SORT = 2;

// Binding; parameters count from 1.
int tavrel3_bind_null(tavrel3_stmt* s, int i);
int tavrel3_bind_int(tavrel3_stmt* s, int i, int value);
int tavrel3_bind_int64(tavrel3_stmt* s, int i, tavrel3_int64 value);
int tavrel3_bind_double(tavrel3_stmt* s, int i, double value);
int tavrel3_bind_zeroblob(tavrel3_stmt* s, int i, int n);
int tavrel3_bind_text(tavrel3_stmt* s, int i, const char* text, int byteCount,
                      void (*destructor)(void*));
int tavrel3_bind_text16(tavrel3_stmt* s, int i, const void* text, int byteCount,
                        void (*destructor)(void*));
int tavrel3_bind_blob(tavrel3_stmt* s, int i, const void* data, int byteCount,
                      void (*destructor)(void*));
int tavrel3_bind_value(tavrel3_stmt* s, int i, const tavrel3_value* value);
int tavrel3_bind_parameter_count(tavrel3_stmt* s);
const char* tavrel3_bind_parameter_name(tavrel3_stmt* s, int i);
int tavrel3_bind_parameter_index(tavrel3_stmt* s, const char* name);
int tavrel3_clear_bindings(tavrel3_stmt* s);
int tavrel3_transfer_bindings(tavrel3_stmt* from, tavrel3_stmt* to);

// Result columns; columns count from 0.
int tavrel3_column_count(tavrel3_stmt* s);
int tavrel3_data_count(tavrel3_stmt* s);
const char* tavrel3_column_name(tavrel3_stmt* s, int n);
const void* tavrel3_column_name16(tavrel3_stmt* s, int n);
const char* tavrel3_column_decltype(tavrel3_stmt* s, int n);
const void* tavrel3_column_decltype16(tavrel3_stmt* s, int n);
int tavrel3_column_type(tavrel3_stmt* s, int n);
int tavrel3_column_int(tavrel3_stmt* s, int n);
tavrel3_int64 tavrel3_column_int64(tavrel3_stmt* s, int n);
double tavrel3_column_double(tavrel3_stmt* s, int n);
const unsigned char* tavrel3_column_text(tavrel3_stmt* s, int n);
const void* tavrel3_column_text16(tavrel3_stmt* s, int n);
const void* tavrel3_column_blob(tavrel3_stmt* s, int n);
int tavrel3_column_bytes(tavrel3_stmt* s, int n);
int tavrel3_column_bytes16(tavrel3_stmt* s, int n);
tavrel3_value* tavrel3_column_value(tavrel3_stmt* s, int n);

// Values (also the arguments of SQL functions).
int tavrel3_value_type(tavrel3_value* v);
int tavrel3_value_numeric_type(tavrel3_value* v);
int tavrel3_value_int(tavrel3_value* v);
tavrel3_int64 tavrel3_value_int64(tavrel3_value* v);
double tavrel3_value_double(tavrel3_value* v);
const unsigned char* tavrel3_value_text(tavrel3_value* v);
const void* tavrel3_value_text16(tavrel3_value* v);
const void* tavrel3_value_text16le(tavrel3_value* v);
const void* tavrel3_value_text16be(tavrel3_value* v);
const void* tavrel3_value_blob(tavrel3_value* v);
int tavrel3_value_bytes(tavrel3_value* v);
int tavrel3_value_bytes16(tavrel3_value* v);

// Function results and context.
void tavrel3_result_null(tavrel3_context* ctx);
void tavrel3_result_int(tavrel3_context* ctx, int value);
void tavrel3_result_int64(tavrel3_context* ctx, tavrel3_int64 value);
void tavrel3_result_double(tavrel3_context* ctx, double value);
void tavrel3_result_zeroblob(tavrel3_context* ctx, int n);
void tavrel3_result_text(tavrel3_context* ctx, const char* text, int byteCount,
                         void (*destructor)(void*));
void tavrel3_result_text16(tavrel3_context* ctx, const void* text, int byteCount,
                           void (*destructor)(void*));
void tavrel3_result_text16le(tavrel3_context* ctx, const void* text, int byteCount,
                             void (*destructor)(void*));
void tavrel3_result_text16be(tavrel3_context* ctx, const void* text, int byteCount,
                             void (*destructor)(void*));
void tavrel3_result_blob(tavrel3_context* ctx, const void* data, int byteCount,
                         void (*destructor)(void*));
void tavrel3_result_value(tavrel3_context* ctx, tavrel3_value* value);
void tavrel3_result_error(tavrel3_context* ctx, const char* message, int byteCount);
void tavrel3_result_error16(tavrel3_context* ctx, const void* message, int byteCount);
void tavrel3_result_error_code(tavrel3_context* ctx, int code);
void tavrel3_result_error_toobig(tavrel3_context* ctx);
void tavrel3_result_error_nomem(tavrel3_context* ctx);
void* tavrel3_user_data(tavrel3_context* ctx);
Connection* tavrel3_context_db_handle(tavrel3_context* ctx);
void* tavrel3_aggregate_context(tavrel3_context* ctx, int byteCount);
int tavrel3_aggregate_count(tavrel3_context* ctx);
void* tavrel3_get_auxdata(tavrel3_context* ctx, int argIndex);
void tavrel3_set_auxdata(tavrel3_context* ctx, int argIndex, void* data,
                         void (*destructor)(void*));

// Registering SQL functions.
int tavrel3_create_function(Connection* c, const char* name, int argCount, int encoding,
                            void* userData,
                            void (*scalar)(tavrel3_context*, int, tavrel3_value**),
                            void (*step)(tavrel3_context*, int, tavrel3_value**),
                            void (*finalize)(tavrel3_context*));
int tavrel3_create_function16(Connection* c, const void* name, int argCount, int encoding,
                              void* userData,
                              void (*scalar)(tavrel3_context*, int, tavrel3_value**),
                              void (*step)(tavrel3_context*, int, tavrel3_value**),
                              void (*finalize)(tavrel3_context*));
int tavrel3CreateFunc(Connection* c, const char* name, int argCount, int encoding,
                      void* userData, void (*scalar)(tavrel3_context*, int, tavrel3_value**),
                      void (*step)(tavrel3_context*, int, tavrel3_value**),
                      void (*finalize)(tavrel3_context*));

// The connection's function lookup (its own hash, then the built-in one).
FuncDef* tavrel3FindFunction(Connection* c, const char* name, int length, int argCount,
                             int encoding, int create);

// Running SQL text statement by statement with a callback per row (values and names as UTF-8
// text; a NULL value is null). A non-zero answer of the callback stops with TAVREL_ABORT. On
// failure *message (when asked for) receives a copy of the error text from the library
// allocator (free with tavrel3_free), otherwise null.
typedef int (*tavrel3_callback)(void* arg, int columns, char** values, char** names);
int tavrel3_exec(Connection* c, const char* sql, tavrel3_callback callback, void* arg,
                 char** message);
// Collects every row as text: (*table)[0 .. columns) are the names, then rows * columns values.
// Free with tavrel3_free_table.
int tavrel3_get_table(Connection* c, const char* sql, char*** table, int* rows, int* columns,
                      char** message);
void tavrel3_free_table(char** table);
