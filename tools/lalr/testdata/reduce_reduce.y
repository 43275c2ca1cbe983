// Two rules reduce on the same lookahead and no precedence tells them apart: refused.
%token NUM=1.
%start s
s ::= a.
s ::= b.
a ::= NUM.
b ::= NUM.
