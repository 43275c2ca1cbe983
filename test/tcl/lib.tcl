# Shared procs for the tcltest files: loads the library under test once and names fresh
# temporary database files.
package require tcltest 2.5
namespace import -force ::tcltest::*

if {[info commands tavrel3] eq ""} {
    load $::env(TAVREL_LIB) Tavrel3
}

# Names a database file in a fresh temporary folder of this run; the folder goes at exit.
proc tmpDb {{name test.db}} {
    if {![info exists ::tavrelTmpDir]} {
        set base [expr {[info exists ::env(TMPDIR)] ? $::env(TMPDIR) : "/tmp"}]
        set ::tavrelTmpDir [file join $base tavrel-test-[pid]]
        file mkdir $::tavrelTmpDir
    }
    incr ::tavrelTmpSeq
    set path [file join $::tavrelTmpDir $::tavrelTmpSeq-$name]
    file delete -force $path $path-journal
    return $path
}
