// Helpers for pager tests: pages filled with a recognisable pattern per (page, version), and
// the state of a database file read back as the version of each page.
#pragma once

#include <string>
#include <vector>

#include "os/vfs.h"
#include "pager/pager.h"
#include "pager/pcache.h"

// Version of each page, index pgno - 1; the size is the page count. -1: a page whose content
// matches no version (damage).
using PageState = std::vector<int>;

constexpr int kTestPageSize = 1024;

// Fills page pgno with the pattern of version (bytes 24..39 are left alone: the change counter
// lives there on page 1).
void fillPage(CachedPage* page, int version);
// The version a page image holds, -1 if it holds none.
int pageVersion(const unsigned char* data, unsigned pgno);

// Opens a pager on path with vfs (page size kTestPageSize).
int openTestPager(Vfs* vfs, const std::string& path, Pager** out);
// Reads the state of the file through a fresh pager on the real VFS, recovering any hot
// journal. An error is reported as a state with the single entry -1000 - code.
PageState readState(const std::string& path);
// Writes every page of `to` whose version differs from `from` (pages beyond `from` are new),
// and truncates the image when `to` is shorter. Page 1 must be held by the caller.
int writeState(Pager* pager, const PageState& from, const PageState& to);
// Creates a database at path holding state with the real VFS.
void createDatabase(const std::string& path, const PageState& state);
std::string describe(const PageState& s);
