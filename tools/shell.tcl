# Interactive SQL shell: tclsh tools/shell.tcl ?DATABASE?
#
# Opens DATABASE (demo.db by default), reads SQL until it forms complete statements, runs them
# and prints result rows as aligned columns under their names. Errors are reported and the shell
# goes on; it ends at end of input or with .quit. The library comes from TAVREL_LIB when set,
# else from `package require tavrel3`.

namespace eval shell {
    variable db shelldb
}

proc shell::loadLibrary {} {
    if {[info commands tavrel3] ne ""} return
    if {[info exists ::env(TAVREL_LIB)] && $::env(TAVREL_LIB) ne ""} {
        load $::env(TAVREL_LIB) Tavrel3
    } else {
        package require tavrel3
    }
}

# Lays rows out as columns under their names: each column as wide as its widest entry, a rule
# of dashes under the names, numbers right-aligned. Returns the text without a final newline.
proc shell::formatTable {columns rows} {
    set widths {}
    foreach name $columns {lappend widths [string length $name]}
    foreach row $rows {
        set i 0
        foreach value $row {
            set w [string length $value]
            if {$w > [lindex $widths $i]} {lset widths $i $w}
            incr i
        }
    }
    set lines {}
    set head {}
    set rule {}
    foreach name $columns w $widths {
        lappend head [format %-*s $w $name]
        lappend rule [string repeat - $w]
    }
    lappend lines [string trimright [join $head "  "]] [join $rule "  "]
    foreach row $rows {
        set cells {}
        foreach value $row w $widths {
            if {[string is double -strict $value]} {
                lappend cells [format %*s $w $value]
            } else {
                lappend cells [format %-*s $w $value]
            }
        }
        lappend lines [string trimright [join $cells "  "]]
    }
    return [join $lines \n]
}

# Runs one complete chunk of SQL and prints its rows; errors go to stderr. Returns 1 on success.
proc shell::run {sql} {
    variable db
    set columns {}
    set rows {}
    set code [catch {
        $db eval $sql row {
            if {$columns eq ""} {set columns $row(*)}
            set values {}
            foreach c $columns {lappend values $row($c)}
            lappend rows $values
        }
    } message]
    if {[llength $columns] > 0} {puts [formatTable $columns $rows]}
    if {$code != 0} {
        puts stderr "Error: $message"
        return 0
    }
    return 1
}

proc shell::help {} {
    puts {Enter SQL statements terminated with ";". Commands:
  .help    this text
  .quit    leave the shell (so does end of input)}
}

proc shell::main {argv} {
    variable db
    set file [expr {[llength $argv] > 0 ? [lindex $argv 0] : "demo.db"}]
    if {[llength $argv] > 1} {
        puts stderr "usage: shell.tcl ?DATABASE?"
        return 2
    }
    loadLibrary
    if {[catch {tavrel3 $db $file} message]} {
        puts stderr "Error: cannot open \"$file\": $message"
        return 1
    }
    # Prompts only when a person is typing: stdin is a terminal.
    set interactive [expr {![catch {exec sh -c {test -t 0} <@ stdin}]}]
    if {$interactive} {
        puts "tavrel [tavrel3 -version] shell on \"$file\"; .help for help"
    }
    set pending ""
    while 1 {
        if {$interactive} {
            puts -nonewline [expr {$pending eq "" ? "tavrel> " : "   ...> "}]
            flush stdout
        }
        if {[gets stdin line] < 0} break
        if {$pending eq "" && [string index [string trimleft $line] 0] eq "."} {
            switch -- [lindex [string trim $line] 0] {
                .quit - .exit {break}
                .help {help}
                default {puts stderr "Error: unknown command: [string trim $line]"}
            }
            continue
        }
        append pending $line \n
        if {[string trim $pending] eq ""} {
            set pending ""
            continue
        }
        if {[$db complete $pending]} {
            run $pending
            set pending ""
        }
    }
    if {[string trim $pending] ne ""} {
        puts stderr "Error: incomplete SQL: [string trim $pending]"
    }
    $db close
    return 0
}

if {[info exists ::argv0] && [file normalize $::argv0] eq [file normalize [info script]]} {
    exit [shell::main $::argv]
}
