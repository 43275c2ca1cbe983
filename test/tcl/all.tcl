# Runs every .test file of this folder in one interpreter against the library named by
# TAVREL_LIB; exits non-zero when any test fails.
package require tcltest 2.5
namespace import ::tcltest::*
configure -testdir [file dirname [file normalize [info script]]] -singleproc 1
configure {*}$argv
exit [runAllTests]
