// Running SQL in a unit test and reading its rows back as one text.
#pragma once

#include <string>

struct Connection;

namespace sqlrows {

// Runs sql through tavrel3_exec: every value of every row, separated by single spaces (NULL for
// a null), or "error: " and the message when it fails.
std::string run(Connection* c, const std::string& sql);

}  // namespace sqlrows
