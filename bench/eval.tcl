# The per-statement cost of the eval method: 100,000 calls of one cached statement with a
# parameter bound from a Tcl variable, against the same loop without the database call, so the
# difference is what the engine adds to each statement.
# Usage: tclsh bench/eval.tcl ?path/to/libtavrel3612.so? ?count?
set lib [expr {$argc > 0 ? [lindex $argv 0] : [file join [file dirname [info script]] .. build libtavrel3612.so]}]
set count [expr {$argc > 1 ? [lindex $argv 1] : 100000}]
load $lib Tavrel3
tavrel3 db :memory:

proc withEngine {count} {
    for {set i 0} {$i < $count} {incr i} {db eval {SELECT $i + 1}}
}
proc withoutEngine {count} {
    for {set i 0} {$i < $count} {incr i} {list $i}
}

withEngine 1000  ;# compiles and caches the statement, warms the allocator
set engine [lindex [time {withEngine $count}] 0]
set empty [lindex [time {withoutEngine $count}] 0]
db close
set perSecond [expr {$count * 1e6 / $engine}]
puts [format "db eval {SELECT \$i + 1}: %d calls in %.3f s, %.0f statements/s, %.2f us per call (loop alone %.2f us)" \
    $count [expr {$engine / 1e6}] $perSecond [expr {double($engine) / $count}] [expr {double($empty) / $count}]]
