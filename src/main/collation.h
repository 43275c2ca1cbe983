// Collation registration on a connection: the public registration calls. Each name owns a group of
// three CollSeq (UTF-8, UTF-16LE, UTF-16BE, in that order) in one allocation with the name
// stored after them; the connection's collation hash maps the name to the group's first member
// and keys on that stored name.
#pragma once

#include <cstdint>

struct Connection;
struct CollSeq;

typedef int (*tavrel3_collation_compare)(void* userData, int leftLength, const void* left,
                                         int rightLength, const void* right);

// Registers or replaces name for encoding (TAVREL_UTF8, _UTF16LE, _UTF16BE or _UTF16, plus
// optionally TAVREL_UTF16_ALIGNED). TAVREL_MISUSE for another encoding; TAVREL_BUSY with
// "unable to delete/modify collation sequence due to active statements" when a statement runs
// and the name already has a comparison for that encoding. A replaced collation's destroy
// callback is called on its user data.
int tavrel3_create_collation(Connection* c, const char* name, int encoding, void* userData,
                             tavrel3_collation_compare compare);
int tavrel3_create_collation_v2(Connection* c, const char* name, int encoding, void* userData,
                                tavrel3_collation_compare compare, void (*destroy)(void*));
// The name in native-order UTF-16.
int tavrel3_create_collation16(Connection* c, const void* name, int encoding, void* userData,
                               tavrel3_collation_compare compare);

// The group of name (length bytes; <= 0: up to the NUL) in the connection's collation hash, or
// null. With create, a missing group is made with no comparisons (null and allocFailed set
// when that fails). Index the result with encoding - 1. REQUIRES: the connection's mutex.
// The built-in collations, the lookups the compiler uses and the teardown at close are the
// schema layer's (parse/schema.h), over the same groups.
CollSeq* tavrel3CollSeqGroup(Connection* c, const char* name, int length, bool create);
