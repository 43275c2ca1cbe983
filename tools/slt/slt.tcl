# Runner for SQL logic test files: each file runs on a fresh database; every record is a
# statement that must succeed or fail, or a query whose formatted (and possibly sorted or
# hashed) values must match exactly. Comparisons are never loosened: a value formats one way.
#
#   tclsh tools/slt/slt.tcl ?-lib LIBRARY? ?-limit N? ?-known FILE? ?-verbose? FILE...
#
# -limit N runs only the first N records of each file (the prefix stays fixed, so the same
# records run every time). Prints one line of counts per file, then "N passed, M failed";
# exits 1 when any record failed. With -known, FILE lists records known to fail, one
# "file:line" per line (after it, on the same line, the reason); they still count as failed
# and are printed, but only a failure not on the list makes the exit status 1.

namespace eval slt {
    variable engine tavrel
    # Stands for NULL in results; no value of the corpus contains a NUL byte.
    variable nullMarker "\x00NULL\x00"
}

# ---- MD5 (RFC 1321) over a byte string; answers lowercase hex. ----------------------------

namespace eval slt::md5 {
    variable T {}
    for {set i 1} {$i <= 64} {incr i} {
        lappend T [expr {int(floor(abs(sin($i)) * 4294967296.0)) & 0xffffffff}]
    }
    variable S {7 12 17 22 7 12 17 22 7 12 17 22 7 12 17 22
                5 9 14 20 5 9 14 20 5 9 14 20 5 9 14 20
                4 11 16 23 4 11 16 23 4 11 16 23 4 11 16 23
                6 10 15 21 6 10 15 21 6 10 15 21 6 10 15 21}
}

proc slt::md5::hex {data} {
    variable T
    variable S
    set data [encoding convertto utf-8 $data]
    set bitLen [expr {[string length $data] * 8}]
    append data \x80
    while {[string length $data] % 64 != 56} { append data \x00 }
    append data [binary format ii [expr {$bitLen & 0xffffffff}] [expr {($bitLen >> 32) & 0xffffffff}]]
    set a0 0x67452301; set b0 0xefcdab89; set c0 0x98badcfe; set d0 0x10325476
    set len [string length $data]
    for {set off 0} {$off < $len} {incr off 64} {
        binary scan [string range $data $off [expr {$off + 63}]] i16 M
        set M [lmap m $M {expr {$m & 0xffffffff}}]
        set A $a0; set B $b0; set C $c0; set D $d0
        for {set i 0} {$i < 64} {incr i} {
            if {$i < 16} {
                set F [expr {($B & $C) | (~$B & $D)}]; set g $i
            } elseif {$i < 32} {
                set F [expr {($D & $B) | (~$D & $C)}]; set g [expr {(5 * $i + 1) % 16}]
            } elseif {$i < 48} {
                set F [expr {$B ^ $C ^ $D}]; set g [expr {(3 * $i + 5) % 16}]
            } else {
                set F [expr {$C ^ ($B | ~$D)}]; set g [expr {(7 * $i) % 16}]
            }
            set F [expr {($F + $A + [lindex $T $i] + [lindex $M $g]) & 0xffffffff}]
            set A $D; set D $C; set C $B
            set s [lindex $S $i]
            set B [expr {($B + ((($F << $s) | ($F >> (32 - $s))) & 0xffffffff)) & 0xffffffff}]
        }
        set a0 [expr {($a0 + $A) & 0xffffffff}]
        set b0 [expr {($b0 + $B) & 0xffffffff}]
        set c0 [expr {($c0 + $C) & 0xffffffff}]
        set d0 [expr {($d0 + $D) & 0xffffffff}]
    }
    binary scan [binary format iiii $a0 $b0 $c0 $d0] H* digest
    return $digest
}

# ---- Value formatting and sorting --------------------------------------------------------

# The leading number of a text (after leading spaces), or 0 when there is none.
proc slt::leadingNumber {text} {
    if {[regexp {^\s*([-+]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][-+]?[0-9]+)?)} $text -> num]} {
        return $num
    }
    return 0
}

# Formats one result value by its column letter (I, R or T).
proc slt::formatValue {type value} {
    variable nullMarker
    if {$value eq $nullMarker} { return NULL }
    switch -- $type {
        I {
            set num [leadingNumber $value]
            if {[string is wideinteger -strict $num]} { return [expr {wide($num)}] }
            # Reals truncate toward zero; out-of-range values clamp like a 64-bit cast.
            set d [expr {double($num)}]
            if {$d >= 9.2233720368547758e18} { return 9223372036854775807 }
            if {$d <= -9.2233720368547758e18} { return -9223372036854775808 }
            return [expr {wide($d)}]
        }
        R {
            return [format %.3f [expr {double([leadingNumber $value])}]]
        }
        default {
            if {$value eq ""} { return (empty) }
            # Every byte outside printable ASCII is shown as @.
            set bytes [encoding convertto utf-8 $value]
            return [regsub -all {[^\x20-\x7e]} $bytes @]
        }
    }
}

proc slt::compareRows {a b} {
    foreach x $a y $b {
        set c [string compare $x $y]
        if {$c != 0} { return $c }
    }
    return 0
}

# Sorts the flat list of formatted values as the sort mode says; ncol values make one row.
proc slt::sortValues {mode ncol values} {
    switch -- $mode {
        nosort { return $values }
        valuesort { return [lsort -ascii $values] }
        rowsort {
            set rows {}
            for {set i 0} {$i < [llength $values]} {incr i $ncol} {
                lappend rows [lrange $values $i [expr {$i + $ncol - 1}]]
            }
            return [concat {*}[lsort -command slt::compareRows $rows]]
        }
        default { error "unknown sort mode: $mode" }
    }
}

# ---- Reading records ---------------------------------------------------------------------

# Splits a file's text into records: dicts with kind (statement, query, hash-threshold, halt),
# line, conditions (list of {skipif|onlyif NAME}) and the kind's own fields.
proc slt::parseRecords {text} {
    set lines [split [string map {\r\n \n} $text] \n]
    set records {}
    set n [llength $lines]
    set i 0
    while {$i < $n} {
        set line [lindex $lines $i]
        if {[string trim $line] eq "" || [string index $line 0] eq "#"} { incr i; continue }
        set conditions {}
        while {[regexp {^(skipif|onlyif)\s+(\S+)} $line -> cond name]} {
            lappend conditions [list $cond $name]
            incr i
            set line [lindex $lines $i]
        }
        set start [expr {$i + 1}]
        set words [regexp -all -inline {\S+} $line]
        set kind [lindex $words 0]
        incr i
        switch -- $kind {
            statement {
                set sql {}
                while {$i < $n && [string trim [lindex $lines $i]] ne ""} {
                    lappend sql [lindex $lines $i]; incr i
                }
                lappend records [dict create kind statement line $start conditions $conditions \
                    expect [lindex $words 1] sql [join $sql \n]]
            }
            query {
                set sql {}
                while {$i < $n && [string trim [lindex $lines $i]] ni {"" ----}} {
                    lappend sql [lindex $lines $i]; incr i
                }
                set expected {}
                if {$i < $n && [string trim [lindex $lines $i]] eq "----"} {
                    incr i
                    while {$i < $n && [lindex $lines $i] ne ""} {
                        lappend expected [lindex $lines $i]; incr i
                    }
                }
                lappend records [dict create kind query line $start conditions $conditions \
                    types [lindex $words 1] sort [expr {[llength $words] > 2 ? [lindex $words 2] : "nosort"}] \
                    label [lindex $words 3] sql [join $sql \n] expected $expected]
            }
            hash-threshold {
                lappend records [dict create kind hash-threshold line $start conditions $conditions \
                    value [lindex $words 1]]
            }
            halt {
                lappend records [dict create kind halt line $start conditions $conditions]
            }
            default {
                # An unknown record is reported, never silently passed over.
                while {$i < $n && [string trim [lindex $lines $i]] ne ""} { incr i }
                lappend records [dict create kind unknown line $start conditions $conditions text $line]
            }
        }
    }
    return $records
}

# Whether the record's skipif/onlyif lines let it run on this engine.
proc slt::applies {conditions} {
    variable engine
    foreach c $conditions {
        lassign $c cond name
        if {$cond eq "skipif" && $name eq $engine} { return 0 }
        if {$cond eq "onlyif" && $name ne $engine} { return 0 }
    }
    return 1
}

# ---- Running -----------------------------------------------------------------------------

# Runs one query and answers the list of its formatted, sorted values.
proc slt::queryValues {db types sort sql} {
    variable nullMarker
    set raw [$db eval $sql]
    set ncol [string length $types]
    if {$ncol == 0 || [llength $raw] % $ncol != 0} {
        error "query returned [llength $raw] values for $ncol columns"
    }
    set values {}
    set i 0
    foreach v $raw {
        lappend values [formatValue [string index $types [expr {$i % $ncol}]] $v]
        incr i
    }
    return [sortValues $sort $ncol $values]
}

# Checks one record against the database; answers {} on success or a failure text.
proc slt::check {db record labelsVar} {
    upvar $labelsVar labels
    switch -- [dict get $record kind] {
        statement {
            set failed [catch {$db eval [dict get $record sql]} msg]
            if {[dict get $record expect] eq "ok" && $failed} { return "statement failed: $msg" }
            if {[dict get $record expect] eq "error" && !$failed} { return "statement succeeded" }
            return {}
        }
        query {
            if {[catch {queryValues $db [dict get $record types] [dict get $record sort] \
                            [dict get $record sql]} values]} {
                return "query failed: $values"
            }
            set expected [dict get $record expected]
            set got [md5::hex [join [lmap v $values {string cat $v \n}] ""]]
            set label [dict get $record label]
            if {$label ne ""} {
                if {[dict exists $labels $label] && [dict get $labels $label] ne $got} {
                    return "label $label: result differs from an earlier query of the label"
                }
                dict set labels $label $got
            }
            # A large result is written as its count of values and their hash.
            if {[regexp {^(\d+) values hashing to ([0-9a-f]{32})$} [lindex $expected 0] -> count hash]} {
                if {[llength $values] != $count || $got ne $hash} {
                    return "got [llength $values] values hashing to $got"
                }
                return {}
            }
            if {$values ne $expected} { return "got {$values}, expected {$expected}" }
            return {}
        }
        unknown { return "unknown record: [dict get $record text]" }
    }
    return {}
}

# Runs a file on a fresh database; answers {passed failed failures} where failures is a
# list of {line text}.
proc slt::runFile {path dbPath {limit 0}} {
    variable nullMarker
    set f [open $path r]
    set text [read $f]
    close $f
    file delete -force $dbPath $dbPath-journal
    tavrel3 sltdb $dbPath
    sltdb nullvalue $nullMarker
    set passed 0
    set failed 0
    set failures {}
    set labels {}
    set ran 0
    foreach record [parseRecords $text] {
        if {![applies [dict get $record conditions]]} continue
        set kind [dict get $record kind]
        if {$kind eq "halt"} break
        # The threshold only tells how the file's author wrote large results; every
        # expectation says itself whether it is a hash.
        if {$kind eq "hash-threshold"} continue
        if {$limit > 0 && $ran >= $limit} break
        incr ran
        set why [check sltdb $record labels]
        if {$why eq ""} {
            incr passed
        } else {
            incr failed
            lappend failures [list [dict get $record line] $why]
        }
    }
    sltdb close
    file delete -force $dbPath $dbPath-journal
    return [list $passed $failed $failures]
}

proc slt::main {argv} {
    set lib ""
    set limit 0
    set verbose 0
    set known {}
    set files {}
    for {set i 0} {$i < [llength $argv]} {incr i} {
        set a [lindex $argv $i]
        switch -- $a {
            -lib { set lib [lindex $argv [incr i]] }
            -limit { set limit [lindex $argv [incr i]] }
            -verbose { set verbose 1 }
            -known {
                set f [open [lindex $argv [incr i]] r]
                foreach line [split [read $f] \n] {
                    if {[regexp {^([^#\s][^:\s]*:\d+)} $line -> where]} { dict set known $where 1 }
                }
                close $f
            }
            default { lappend files $a }
        }
    }
    if {$lib eq "" && [info exists ::env(TAVREL_LIB)]} { set lib $::env(TAVREL_LIB) }
    if {[info commands tavrel3] eq ""} { load $lib Tavrel3 }
    set dbPath [file join [expr {[info exists ::env(TMPDIR)] ? $::env(TMPDIR) : "/tmp"}] slt-[pid].db]
    set totalPassed 0
    set totalFailed 0
    set unexpected 0
    foreach path $files {
        lassign [runFile $path $dbPath $limit] p f failures
        set name [file tail $path]
        if {[file tail [file dirname $path]] eq "evidence"} { set name evidence/$name }
        puts "$name: $p passed, $f failed"
        foreach fl $failures {
            set isKnown [dict exists $known $name:[lindex $fl 0]]
            if {!$isKnown} { incr unexpected }
            if {$verbose || ([dict size $known] > 0 && !$isKnown)} {
                puts "  $name:[lindex $fl 0]: [lindex $fl 1][expr {$isKnown ? " (known)" : ""}]"
            }
        }
        incr totalPassed $p
        incr totalFailed $f
    }
    puts "$totalPassed passed, $totalFailed failed"
    if {[dict size $known] > 0} {
        puts "$unexpected failed that the list of known failures does not name"
        return [expr {$unexpected > 0}]
    }
    return [expr {$totalFailed > 0}]
}

if {[info exists argv0] && [file normalize $argv0] eq [file normalize [info script]]} {
    exit [slt::main $argv]
}
