// The authorizer check and its context stack. The callback sees the Parse's current context
// name (the trigger or view whose code is being generated) as its fourth argument.
#include "parse/auth.h"

#include "main/connection.h"
#include "main/tavrel3.h"
#include "parse/resolve.h"

int tavrel3AuthCheck(Parse* parse, int code, const char* first, const char* second,
                     const char* third) {
  Connection* c = parse->db;
  // Schema loading runs without the callback; so does a virtual table's declaration.
  if (c == nullptr || c->initBusy || c->authorizer == nullptr || parse->declareVtab) {
    return TAVREL_OK;
  }
  int rc = c->authorizer(c->authorizerArg, code, first, second, third, parse->authContext);
  if (rc == TAVREL_DENY) {
    tavrel3ErrorMsg(parse, "not authorized");
    parse->rc = TAVREL_AUTH;
    return TAVREL_DENY;
  }
  if (rc != TAVREL_OK && rc != TAVREL_IGNORE) {
    tavrel3ResolveError(parse,
                        "illegal return value (%d) from the authorization function - should be "
                        "TAVREL_OK, TAVREL_IGNORE, or TAVREL_DENY",
                        rc);
    parse->rc = TAVREL_ERROR;
    return TAVREL_DENY;
  }
  return rc;
}

void tavrel3AuthContextPush(Parse* parse, AuthContext* context, const char* name) {
  context->parse = parse;
  context->savedContext = parse->authContext;
  parse->authContext = name;
}

void tavrel3AuthContextPop(AuthContext* context) {
  if (context->parse == nullptr) return;
  context->parse->authContext = context->savedContext;
  context->parse = nullptr;
}
