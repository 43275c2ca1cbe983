// Declarations shared only inside the virtual-machine layer and the statement interface.
#pragma once

#include <cstdint>

#include "main/connection.h"
#include "main/tavrel3.h"

// Text encoding of the main database, in which the machine keeps its text. Schemas do not
// record an encoding yet, so every database is UTF-8; this is the one place that changes when
// the main database's schema carries its own.
inline std::uint8_t tavrel3ConnEncoding(const Connection*) { return TAVREL_UTF8; }

// Renders a real as the "%!.15g" conversion does; buffer holds at least 32 bytes.
void tavrel3RenderReal(double value, char* buffer);
