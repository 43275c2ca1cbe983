// Declarations shared only inside the virtual-machine layer and the statement interface.
#pragma once

#include <cstdint>

#include "main/connection.h"
#include "main/tavrel3.h"
#include "parse/schema.h"

// Text encoding of the main database, in which the machine keeps its text and writes records:
// the main schema's (read from the file's header, or chosen at open for a new file), UTF-8
// before there is one.
inline std::uint8_t tavrel3ConnEncoding(const Connection* c) {
  const Schema* main = c != nullptr && c->databases != nullptr ? c->databases[0].schema : nullptr;
  return main != nullptr && main->encoding != 0 ? main->encoding : TAVREL_UTF8;
}

// Renders a real as the "%!.15g" conversion does; buffer holds at least 32 bytes.
void tavrel3RenderReal(double value, char* buffer);
