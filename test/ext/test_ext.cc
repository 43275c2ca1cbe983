// A small loadable extension for the tests of extension loading. It reaches the library only
// through the routine table its entry points receive; it links nothing of the engine.
//   tavrel3_extension_init  (default entry) registers half(X) and ext_version()
//   tavrel3_failing_init    refuses with the message "refused on purpose"
#include <cstdarg>

#include "main/tavrel3ext.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
const tavrel3_api_routines* api;

void half(tavrel3_context* ctx, int, tavrel3_value** argv) {
  if (api->value_type(argv[0]) == TAVREL_NULL) {
    api->result_null(ctx);
    return;
  }
  api->result_double(ctx, api->value_double(argv[0]) / 2);
}

void extVersion(tavrel3_context* ctx, int, tavrel3_value**) {
  api->result_text(ctx, api->libversion(), -1, TAVREL_STATIC);
}

char* format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char* text = api->vmprintf(fmt, ap);
  va_end(ap);
  return text;
}
}  // namespace

EXPORT int tavrel3_extension_init(Connection* c, char** errMsg, const tavrel3_api_routines* a) {
  if (a == nullptr || a->version < 1) return 1;  // cannot even report why
  api = a;
  int rc = api->create_function(c, "half", 1, TAVREL_UTF8, nullptr, half, nullptr, nullptr);
  if (rc == TAVREL_OK) {
    rc = api->create_function(c, "ext_version", 0, TAVREL_UTF8, nullptr, extVersion, nullptr,
                              nullptr);
  }
  if (rc != TAVREL_OK) *errMsg = format("%s", api->errmsg(c));
  return rc;
}

EXPORT int tavrel3_failing_init(Connection*, char** errMsg, const tavrel3_api_routines* a) {
  api = a;
  *errMsg = format("refused on purpose");
  return 1;
}
