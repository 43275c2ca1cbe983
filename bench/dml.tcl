# The data-change workload from Tcl, run against this library and, in the same run, against a
# PostgreSQL 15 server that the script starts on loopback in a scratch folder (Debian's
# /usr/lib/postgresql/15/bin) and drives through the Pgtcl binding with the same SQL. Prints
# the time of each test for both and their ratio. A side that cannot run says why and the other
# still runs.
# Usage: tclsh bench/dml.tcl ?path/to/libtavrel3612.so? ?rows?
set lib [expr {$argc > 0 ? [lindex $argv 0] : [file join [file dirname [info script]] .. build libtavrel3612.so]}]
set rows [expr {$argc > 1 ? [lindex $argv 1] : 5000}]

# The tests: name and a list of statements; %i in a statement is replaced by the loop counter
# and the statement is run $rows times, otherwise once.
set tests {
    {inserts in one transaction} {
        {CREATE TABLE t1(a INTEGER, b INTEGER, c TEXT)}
        BEGIN
        {INSERT INTO t1 VALUES(%i, %i * 7 % 1000, 'row text number %i')}
        COMMIT
    }
    {inserts with an index} {
        {CREATE TABLE t2(a INTEGER, b INTEGER, c TEXT)}
        {CREATE INDEX t2b ON t2(b)}
        BEGIN
        {INSERT INTO t2 VALUES(%i, %i * 7 % 1000, 'row text number %i')}
        COMMIT
    }
    {small updates without an index} {
        BEGIN
        {UPDATE t1 SET c = 'changed' WHERE a = %i}
        COMMIT
    }
    {small updates with an index} {
        BEGIN
        {UPDATE t2 SET c = 'changed' WHERE b = %i % 1000}
        COMMIT
    }
    {deletes without an index} {
        BEGIN
        {DELETE FROM t1 WHERE a = %i}
        COMMIT
    }
    {deletes with an index} {
        BEGIN
        {DELETE FROM t2 WHERE b = %i % 1000}
        COMMIT
    }
}
# Without an index the small updates and deletes scan the table: fewer of them keep the run short.
set scanRows [expr {min($rows, 500)}]

# Runs every test through the command prefix exec, BEGIN and COMMIT included, so both sides run
# each test as one transaction.
proc runTests {exec} {
    global tests rows scanRows
    set times {}
    foreach {name statements} $tests {
        set n [expr {[string match *without* $name] ? $scanRows : $rows}]
        set us [lindex [time {
            foreach sql $statements {
                if {[string first %i $sql] >= 0} {
                    for {set i 0} {$i < $n} {incr i} {
                        {*}$exec [string map [list %i $i] $sql]
                    }
                } else {
                    {*}$exec $sql
                }
            }
        }] 0]
        lappend times $name $us
    }
    return $times
}

source [file join [file dirname [info script]] lib compare.tcl]
lassign [compareBothSides $lib dml [expr {20000 + [pid] % 10000}] runTests] ours theirs
set names {}
foreach {name statements} $tests {lappend names $name}
compareReport $names $ours $theirs 34
