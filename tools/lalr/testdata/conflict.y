// An ambiguous grammar without precedence: the generator must refuse it.
%token NUM=1 PLUS=2.
%start e
e ::= e PLUS e.
e ::= NUM.
