# The query workload from Tcl, run against this library and, in the same run, against a
# PostgreSQL 15 server that the script starts on loopback in a scratch folder (Debian's
# /usr/lib/postgresql/15/bin) and drives through the Pgtcl binding with the same SQL: selects
# with and without an index, a join of two tables of $rows rows on an indexed key, and point
# lookups by primary key. Prints the time of each test for both and their ratio. A side that
# cannot run says why and the other still runs.
# Usage: tclsh bench/query.tcl ?path/to/libtavrel3612.so? ?rows? ?port?
set lib [expr {$argc > 0 ? [lindex $argv 0] : [file join [file dirname [info script]] .. build libtavrel3612.so]}]
set rows [expr {$argc > 1 ? [lindex $argv 1] : 50000}]
set port [expr {$argc > 2 ? [lindex $argv 2] : 54391}]

# Both tables hold $rows rows; t2.b is indexed, t1.b is not. Filled untimed, in one transaction.
set setup {
    {CREATE TABLE t1(a INTEGER PRIMARY KEY, b INTEGER, c TEXT)}
    {CREATE TABLE t2(a INTEGER PRIMARY KEY, b INTEGER, c TEXT)}
    {CREATE INDEX t2b ON t2(b)}
    BEGIN
    {INSERT INTO t1 VALUES(%i, (%i * 7919) % %n, 'row text number %i')}
    {INSERT INTO t2 VALUES(%i, (%i * 7919) % %n, 'row text number %i')}
    COMMIT
    ANALYZE
}
# The tests: name, how many times each statement with %i runs, and the statements. %i is the
# loop counter, %n the row count.
set tests {
    {selects without an index (100)} 100 {
        {SELECT count(*), avg(a) FROM t1 WHERE b >= %i * 100 AND b < %i * 100 + 1000}
    }
    {selects with an index (5000)} 5000 {
        {SELECT count(*), avg(a) FROM t2 WHERE b >= %i * 10 AND b < %i * 10 + 100}
    }
    {join on an indexed key (1)} 1 {
        {SELECT count(*), sum(t2.a) FROM t1, t2 WHERE t2.b = t1.a + %i}
    }
    {point lookups by primary key (20000)} 20000 {
        {SELECT c FROM t1 WHERE a = (%i * 13) % %n}
    }
}

# Runs each statement through the command prefix exec: those with %i count times.
proc runStatements {exec statements count} {
    global rows
    foreach sql $statements {
        if {[string first %i $sql] >= 0} {
            for {set i 0} {$i < $count} {incr i} {
                {*}$exec [string map [list %i $i %n $rows] $sql]
            }
        } else {
            {*}$exec [string map [list %n $rows] $sql]
        }
    }
}
proc runTests {exec} {
    global tests setup rows
    runStatements $exec $setup $rows
    set times {}
    foreach {name count statements} $tests {
        set us [lindex [time {runStatements $exec $statements $count}] 0]
        lappend times $name $us
    }
    return $times
}

source [file join [file dirname [info script]] lib compare.tcl]
lassign [compareBothSides $lib query $port runTests] ours theirs
set names {}
foreach {name count statements} $tests {lappend names $name}
compareReport $names $ours $theirs 38
