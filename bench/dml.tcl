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

# This library.
set ours {}
set dir [file join [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}] tavrel-dml-bench-[pid]]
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
    set pgdir [file join /tmp tavrel-pg-bench-[pid]]
    set port [expr {20000 + [pid] % 10000}]
    # The server refuses to run as root: it then runs as the postgres account.
    set as {}
    if {[exec id -u] == 0} {
        set as {runuser -u postgres --}
        file mkdir $pgdir
        exec chown postgres $pgdir
    }
    # A server that fails to start leaves the tavrel figures standing; one that started is
    # always stopped before the script ends.
    if {[catch {
        exec {*}$as $pgbin/initdb -D $pgdir -A trust -U bench >/dev/null
        exec {*}$as $pgbin/pg_ctl -D $pgdir -l $pgdir/log \
            -o "-k $pgdir -c listen_addresses=127.0.0.1 -p $port" -w start >/dev/null
    } message]} {
        puts "PostgreSQL: not run: the server did not start ($message)"
    } else {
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
        if {[catch {exec {*}$as $pgbin/pg_ctl -D $pgdir -m fast -w stop >/dev/null} message]} {
            puts "PostgreSQL: the server did not stop: $message"
        }
    }
    file delete -force $pgdir
}

foreach {name statements} $tests {
    set a [expr {[dict exists $ours $name] ? [dict get $ours $name] : ""}]
    set b [expr {[dict exists $theirs $name] ? [dict get $theirs $name] : ""}]
    set line [format "%-34s tavrel %10s us   postgresql %10s us" $name $a $b]
    if {$a ne "" && $b ne "" && $a > 0} {append line [format "   ratio %.1f" [expr {double($b) / $a}]]}
    puts $line
}
