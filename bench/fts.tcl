# The full-text module from Tcl: 20,000 documents of 20 words (one transaction, then one
# transaction per document for 2,000 more), term, prefix, phrase and boolean queries, offsets and
# snippet, and optimize. Prints the time of each.
# Usage: tclsh bench/fts.tcl ?path/to/libtavrel3612.so?
set lib [expr {$argc > 0 ? [lindex $argv 0] : [file join [file dirname [info script]] .. build libtavrel3612.so]}]
load $lib Tavrel3

set dir [file join [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}] tavrel-bench-[pid]]
file mkdir $dir
tavrel3 db [file join $dir fts.db]
db eval {CREATE VIRTUAL TABLE t USING fts3(body)}
expr {srand(1)}
set words {}
for {set i 0} {$i < 5000} {incr i} {lappend words w$i}
proc doc {} {
    global words
    set d {}
    # Skewed: low-numbered words are common.
    for {set k 0} {$k < 20} {incr k} {lappend d [lindex $words [expr {int(5000 * rand() ** 3)}]]}
    return $d
}
set docs {}
for {set i 0} {$i < 22000} {incr i} {lappend docs [doc]}

proc timed {name script} {
    set t0 [clock microseconds]
    uplevel 1 $script
    puts [format "%-48s %9.2f ms" $name [expr {([clock microseconds] - $t0) / 1000.0}]]
}

timed "insert 20,000 documents, one transaction" {
    db transaction {foreach d [lrange $docs 0 19999] {db eval {INSERT INTO t(body) VALUES($d)}}}
}
timed "insert 2,000 documents, one transaction each" {
    foreach d [lrange $docs 20000 end] {db eval {INSERT INTO t(body) VALUES($d)}}
}
puts "segments: [db eval {SELECT level, count(*) FROM t_segdir GROUP BY level}]"
timed "100 term queries (rare words)" {
    for {set i 0} {$i < 100} {incr i} {db eval {SELECT count(*) FROM t WHERE t MATCH 'w' || ($i+4000)}}
}
timed "10 term queries (common words)" {
    for {set i 0} {$i < 10} {incr i} {db eval {SELECT count(*) FROM t WHERE t MATCH 'w' || $i}}
}
timed "10 prefix queries (w1*)" {
    for {set i 0} {$i < 10} {incr i} {db eval {SELECT count(*) FROM t WHERE t MATCH 'w1*'}}
}
timed "10 phrase and boolean queries" {
    for {set i 0} {$i < 10} {incr i} {
        db eval {SELECT count(*) FROM t WHERE t MATCH '"w0 w1" OR w2 -w3'}
    }
}
timed "offsets and snippet of 1,000 rows" {
    db eval {SELECT offsets(t), snippet(t) FROM t WHERE t MATCH 'w5' LIMIT 1000}
}
timed "optimize" {db eval {SELECT optimize(t) FROM t LIMIT 1}}
timed "100 term queries after optimize" {
    for {set i 0} {$i < 100} {incr i} {db eval {SELECT count(*) FROM t WHERE t MATCH 'w' || ($i+4000)}}
}
db close
file delete -force $dir
