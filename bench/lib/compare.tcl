# Shared by the workloads that time this library beside a PostgreSQL 15 server in the same run
# (bench/dml.tcl, bench/query.tcl). The server is started on loopback in a scratch folder from
# Debian's /usr/lib/postgresql/15/bin and driven through the Pgtcl binding with the same SQL.
# A side that cannot run says why and the other still runs.

# Runs `runTests PREFIX` with the command prefix of each side and returns {ours theirs}, two
# dictionaries from test name to microseconds (empty for a side that did not run). tag names
# the scratch folders; port is the server's loopback port.
proc compareBothSides {lib tag port runTests} {
    global env
    # This library.
    set ours {}
    set dir [file join [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}] \
                 tavrel-$tag-bench-[pid]]
    if {[catch {
        load $lib Tavrel3
        file mkdir $dir
        tavrel3 ::benchDb [file join $dir bench.db]
        set ours [$runTests {::benchDb eval}]
    } message]} {
        puts "tavrel: failed: $message"
    }
    # The scratch folder goes even when a statement failed.
    catch {::benchDb close}
    file delete -force $dir

    # PostgreSQL.
    set theirs {}
    set pgbin /usr/lib/postgresql/15/bin
    if {[catch {package require Pgtcl} message]} {
        puts "PostgreSQL: not run: the Pgtcl binding is not installed ($message)"
        return [list $ours $theirs]
    }
    if {![file executable $pgbin/initdb]} {
        puts "PostgreSQL: not run: no server binaries in $pgbin"
        return [list $ours $theirs]
    }
    set pgdir [file join /tmp tavrel-pg-$tag-bench-[pid]]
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
            set ::benchPg [pg_connect -conninfo \
                "host=127.0.0.1 port=$port user=bench dbname=postgres"]
            set theirs [$runTests compareExecPg]
            pg_disconnect $::benchPg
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
    return [list $ours $theirs]
}

# One statement on the server; a status other than success is an error.
proc compareExecPg {sql} {
    set r [pg_exec $::benchPg $sql]
    set status [pg_result $r -status]
    pg_result $r -clear
    if {$status ni {PGRES_COMMAND_OK PGRES_TUPLES_OK}} {error "$status: $sql"}
}

# A line per test: both times and the ratio PostgreSQL time / ours.
proc compareReport {names ours theirs width} {
    foreach name $names {
        set a [expr {[dict exists $ours $name] ? [dict get $ours $name] : ""}]
        set b [expr {[dict exists $theirs $name] ? [dict get $theirs $name] : ""}]
        set line [format "%-${width}s tavrel %10s us   postgresql %10s us" $name $a $b]
        if {$a ne "" && $b ne "" && $a > 0} {
            append line [format "   ratio %.1f" [expr {double($b) / $a}]]
        }
        puts $line
    }
}
