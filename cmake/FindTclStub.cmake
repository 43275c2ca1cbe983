# Finds Tcl's headers, its stubs library and a tclsh to run the tcltest suite.
find_path(TCL_INCLUDE_PATH tcl.h PATHS /usr/include/tcl8.6 /usr/include/tcl /usr/local/include)
find_library(TCL_STUB_LIBRARY NAMES tclstub8.6 tclstub86 tclstub)
find_program(TCL_TCLSH NAMES tclsh8.6 tclsh)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(TclStub DEFAULT_MSG TCL_INCLUDE_PATH TCL_STUB_LIBRARY TCL_TCLSH)
