# The bulk methods from Tcl: opening an incrblob channel on a 10 MB value, reading and
# overwriting it through the channel in 64 KB pieces, against one SELECT of the whole value, and
# importing 100,000 lines with copy. Prints the time of each.
# Usage: tclsh bench/blob.tcl ?path/to/libtavrel3612.so?
set lib [expr {$argc > 0 ? [lindex $argv 0] : [file join [file dirname [info script]] .. build libtavrel3612.so]}]
load $lib Tavrel3

set dir [file join [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}] tavrel-bench-[pid]]
file mkdir $dir
set size 10000000
tavrel3 db [file join $dir blob.db]
db eval {CREATE TABLE t(a INTEGER PRIMARY KEY, b)}
db eval {INSERT INTO t VALUES(1, zeroblob($size))}

proc timed {name script} {
    set t0 [clock microseconds]
    uplevel 1 $script
    puts [format "%-44s %9.2f ms" $name [expr {([clock microseconds] - $t0) / 1000.0}]]
}

timed "incrblob open and close, 10 MB value" {
    for {set i 0} {$i < 10} {incr i} {close [db incrblob -readonly t b 1]}
}
timed "incrblob read of 10 MB in 64 KB pieces" {
    set ch [db incrblob -readonly t b 1]
    fconfigure $ch -translation binary -buffersize 65536
    while {![eof $ch]} {read $ch 65536}
    close $ch
}
timed "SELECT of the 10 MB value" {db onecolumn {SELECT b FROM t}}
set chunk [string repeat x 65536]
timed "incrblob write of 10 MB in 64 KB pieces" {
    set ch [db incrblob t b 1]
    fconfigure $ch -translation binary -buffersize 65536
    for {set i 0} {$i < $size / 65536} {incr i} {puts -nonewline $ch $chunk}
    close $ch
}

set data [file join $dir data.txt]
set f [open $data wb]
for {set i 0} {$i < 100000} {incr i} {puts $f "$i\tname $i\t[expr {$i * 7 % 1000}]"}
close $f
db eval {CREATE TABLE c(a INTEGER PRIMARY KEY, b TEXT, n INTEGER)}
timed "copy of 100,000 lines" {db copy abort c $data}
db close
file delete -force $dir
