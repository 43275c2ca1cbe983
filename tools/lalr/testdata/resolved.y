// The same grammar with a precedence: accepted.
%token NUM=1 PLUS=2.
%left PLUS.
%start e
e ::= e PLUS e.
e ::= NUM.
