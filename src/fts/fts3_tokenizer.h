// Full-text tokenizers: the module record, the per-connection registry, the built-in "simple"
// and "porter" modules and the SQL function "fts3_tokenizer". A tokenizer cursor's token bytes
// stay valid until its next call to next or close.
#pragma once

#include <type_traits>

#include "fts/fts3_hash.h"
#include "main/tavrel3.h"

struct tavrel3_tokenizer;
struct tavrel3_tokenizer_cursor;
// Operations in slot order; version 0.
struct tavrel3_tokenizer_module {
  int iVersion;
  int (*xCreate)(int argc, const char* const* argv, tavrel3_tokenizer** out);
  int (*xDestroy)(tavrel3_tokenizer* tokenizer);
  // bytes < 0: input is NUL-terminated; a null input is an empty text.
  int (*xOpen)(tavrel3_tokenizer* tokenizer, const char* input, int bytes,
               tavrel3_tokenizer_cursor** out);
  int (*xClose)(tavrel3_tokenizer_cursor* cursor);
  // TAVREL_DONE at the end of the input.
  int (*xNext)(tavrel3_tokenizer_cursor* cursor, const char** token, int* bytes, int* start,
               int* end, int* position);
};
struct tavrel3_tokenizer {
  const tavrel3_tokenizer_module* pModule;  // set by the caller after xCreate
};
struct tavrel3_tokenizer_cursor {
  tavrel3_tokenizer* pTokenizer;  // set by the caller after xOpen
};

const tavrel3_tokenizer_module* tavrel3Fts3SimpleTokenizer();
const tavrel3_tokenizer_module* tavrel3Fts3PorterTokenizer();

// The registry: name (with its NUL) -> module. Owned by the "fts3" module's data.
struct Fts3Registry {
  Fts3Hash modules;
};
static_assert(std::is_trivial_v<Fts3Registry>);

// A registry holding "simple" and "porter", or null when memory ran out.
Fts3Registry* tavrel3Fts3RegistryCreate();
void tavrel3Fts3RegistryFree(void* registry);
const tavrel3_tokenizer_module* tavrel3Fts3RegistryFind(const Fts3Registry* registry,
                                                        const char* name, int nameLength);
// Whether module is registered under some name: the only pointers "fts3_tokenizer" accepts.
bool tavrel3Fts3RegistryHolds(const Fts3Registry* registry, const tavrel3_tokenizer_module* module);

// Registers "fts3_tokenizer" (one and two arguments) on the connection with the registry as user
// data.
int tavrel3Fts3RegisterTokenizerFunction(Connection* c, Fts3Registry* registry);

// Creates an instance of module with argc words; *out has its module set. Codes of xCreate.
int tavrel3Fts3TokenizerCreate(const tavrel3_tokenizer_module* module, int argc,
                               const char* const* argv, tavrel3_tokenizer** out);
