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

# This library.
set ours {}
set dir [file join [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}] tavrel-query-bench-[pid]]
if {[catch {
    load $lib Tavrel3
    file mkdir $dir
    tavrel3 db [file join $dir bench.db]
    set ours [runTests {db eval}]
} message]} {
    puts "tavrel: failed: $message"
}
# The scratch folder goes even when a statement failed.
catch {db close}
file delete -force $dir

# PostgreSQL.
set theirs {}
set pgbin /usr/lib/postgresql/15/bin
if {[catch {package require Pgtcl} message]} {
    puts "PostgreSQL: not run: the Pgtcl binding is not installed ($message)"
} elseif {![file executable $pgbin/initdb]} {
    puts "PostgreSQL: not run: no server binaries in $pgbin"
} else {
    set pgdir [file join /tmp tavrel-pg-query-bench-[pid]]
    # The server refuses to run as root: it then runs as the postgres account.
    set as {}
    if {[exec id -u] == 0} {
        set as {runuser -u postgres --}
        file mkdir $pgdir
        exec chown postgres $pgdir
    }
    # A server that fails to start leaves the tavrel figures standing; one that started is
    # always stopped before the script ends, by the process id it wrote.
    if {[catch {
        exec {*}$as $pgbin/initdb -D $pgdir -A trust -U bench >/dev/null
        exec {*}$as $pgbin/pg_ctl -D $pgdir -l $pgdir/log \
            -o "-k $pgdir -c listen_addresses=127.0.0.1 -p $port" -w start >/dev/null
    } message]} {
        puts "PostgreSQL: not run: the server did not start ($message)"
    } else {
        set serverPid [lindex [split [string trim [exec cat $pgdir/postmaster.pid]] \n] 0]
        if {[catch {
            set conn [pg_connect -conninfo "host=127.0.0.1 port=$port user=bench dbname=postgres"]
            proc pgExec {sql} {
                global conn
                set r [pg_exec $conn $sql]
                set status [pg_result $r -status]
                pg_result $r -clear
                if {$status ni {PGRES_COMMAND_OK PGRES_TUPLES_OK}} {error "$status: $sql"}
            }
            set theirs [runTests pgExec]
            pg_disconnect $conn
        } message]} {
            puts "PostgreSQL: failed: $message"
        }
        # SIGINT is the server's fast shutdown; wait until the process has gone.
        if {[catch {exec {*}$as kill -INT $serverPid} message]} {
            puts "PostgreSQL: the server did not stop: $message"
        } else {
            for {set k 0} {$k < 100 && ![catch {exec {*}$as kill -0 $serverPid}]} {incr k} {
                after 100
            }
        }
    }
    file delete -force $pgdir
}

foreach {name count statements} $tests {
    set a [expr {[dict exists $ours $name] ? [dict get $ours $name] : ""}]
    set b [expr {[dict exists $theirs $name] ? [dict get $theirs $name] : ""}]
    set line [format "%-38s tavrel %10s us   postgresql %10s us" $name $a $b]
    if {$a ne "" && $b ne "" && $a > 0} {append line [format "   ratio %.1f" [expr {double($b) / $a}]]}
    puts $line
}
