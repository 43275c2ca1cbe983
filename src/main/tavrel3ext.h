// The table of call-interface routines handed to every extension entry point. An extension is
// a shared library built apart from the engine: it reaches the library only through this
// table, never by linking to it. The slot order is frozen; new routines go at the end, and
// `version` says how many slots a table has (a slot past an older table's end is absent).
#pragma once

#include <cstdarg>
#include <cstdint>

#include "main/collation.h"
#include "main/tavrel3.h"

struct Connection;

constexpr int TAVREL_API_ROUTINES_VERSION = 2;

struct tavrel3_api_routines {
  int version;  // TAVREL_API_ROUTINES_VERSION of the library that made the table
  const char* (*libversion)();
  int (*libversion_number)();
  int (*create_function)(Connection* c, const char* name, int argCount, int encoding,
                         void* userData, void (*scalar)(tavrel3_context*, int, tavrel3_value**),
                         void (*step)(tavrel3_context*, int, tavrel3_value**),
                         void (*finalize)(tavrel3_context*));
  int (*create_collation_v2)(Connection* c, const char* name, int encoding, void* userData,
                             tavrel3_collation_compare compare, void (*destroy)(void*));
  int (*value_type)(tavrel3_value* v);
  int (*value_int)(tavrel3_value* v);
  tavrel3_int64 (*value_int64)(tavrel3_value* v);
  double (*value_double)(tavrel3_value* v);
  const unsigned char* (*value_text)(tavrel3_value* v);
  int (*value_bytes)(tavrel3_value* v);
  const void* (*value_blob)(tavrel3_value* v);
  void (*result_null)(tavrel3_context* ctx);
  void (*result_int64)(tavrel3_context* ctx, tavrel3_int64 value);
  void (*result_double)(tavrel3_context* ctx, double value);
  void (*result_text)(tavrel3_context* ctx, const char* text, int byteCount,
                      void (*destructor)(void*));
  void (*result_blob)(tavrel3_context* ctx, const void* data, int byteCount,
                      void (*destructor)(void*));
  void (*result_error)(tavrel3_context* ctx, const char* message, int byteCount);
  void* (*user_data)(tavrel3_context* ctx);
  Connection* (*context_db_handle)(tavrel3_context* ctx);
  int (*errcode)(Connection* c);
  const char* (*errmsg)(Connection* c);
  void* (*malloc)(int n);
  void (*free)(void* p);
  char* (*vmprintf)(const char* format, va_list ap);
  int (*exec)(Connection* c, const char* sql,
              int (*callback)(void* arg, int columnCount, char** values, char** names), void* arg,
              char** errMsg);
  // Version 2: virtual-table modules.
  int (*create_module)(Connection* c, const char* name, const tavrel3_module* module, void* aux);
  int (*create_module_v2)(Connection* c, const char* name, const tavrel3_module* module,
                          void* aux, void (*destroy)(void*));
  int (*declare_vtab)(Connection* c, const char* createTable);
  int (*overload_function)(Connection* c, const char* name, int argCount);
};

// The library's own table.
extern const tavrel3_api_routines tavrel3Apis;
