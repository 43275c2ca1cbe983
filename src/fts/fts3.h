// The "fts3" full-text module: registered on every connection when it opens.
#pragma once

struct Connection;

// Creates the tokenizer registry, "fts3_tokenizer", the overloadable names "snippet",
// "offsets" and "optimize", and the module "fts3" owning the registry. On failure nothing of it
// stays registered; the code is returned.
int tavrel3Fts3Init(Connection* c);
