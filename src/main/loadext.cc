// The call-interface table handed to extension entry points. Its slots are filled in the
// frozen order of tavrel3ext.h; designated initializers make a slot out of order a compile
// error.
#include "main/collation.h"
#include "main/connection.h"
#include "main/statement.h"
#include "main/tavrel3ext.h"
#include "os/mem.h"
#include "util/printf.h"

const tavrel3_api_routines tavrel3Apis = {
    .version = TAVREL_API_ROUTINES_VERSION,
    .libversion = tavrel3_libversion,
    .libversion_number = tavrel3_libversion_number,
    .create_function = tavrel3_create_function,
    .create_collation_v2 = tavrel3_create_collation_v2,
    .value_type = tavrel3_value_type,
    .value_int = tavrel3_value_int,
    .value_int64 = tavrel3_value_int64,
    .value_double = tavrel3_value_double,
    .value_text = tavrel3_value_text,
    .value_bytes = tavrel3_value_bytes,
    .value_blob = tavrel3_value_blob,
    .result_null = tavrel3_result_null,
    .result_int64 = tavrel3_result_int64,
    .result_double = tavrel3_result_double,
    .result_text = tavrel3_result_text,
    .result_blob = tavrel3_result_blob,
    .result_error = tavrel3_result_error,
    .user_data = tavrel3_user_data,
    .context_db_handle = tavrel3_context_db_handle,
    .errcode = tavrel3_errcode,
    .errmsg = tavrel3_errmsg,
    .malloc = tavrel3_malloc,
    .free = tavrel3_free,
    .vmprintf = tavrel3_vmprintf,
    .exec = tavrel3_exec,
    .create_module = tavrel3_create_module,
    .create_module_v2 = tavrel3_create_module_v2,
    .declare_vtab = tavrel3_declare_vtab,
    .overload_function = tavrel3_overload_function,
};
