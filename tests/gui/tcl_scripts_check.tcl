# Each of the window's Tcl files must read as whole commands, and so must each procedure
# body in it: a body is only parsed when the window first calls it.
#   tclsh tcl_scripts_check.tcl <file.tcl>...
set failures 0
proc fail {msg} {
    global failures
    puts stderr $msg
    incr failures
}

proc check_proc {path name params body} {
    if {![info complete $body]} {
        fail "$path: procedure $name: incomplete body"
    }
}

foreach path $argv {
    set f [open $path r]
    fconfigure $f -encoding utf-8
    set text [read $f]
    close $f
    if {![info complete $text]} {
        fail "$path: incomplete Tcl"
        continue
    }
    # Run the file's top level with proc replaced, so bodies are checked and not defined.
    set child [interp create -safe]
    interp alias $child proc {} check_proc $path
    if {[catch {$child eval $text} err]} {
        fail "$path: $err"
    }
    interp delete $child
}

if {$failures} { exit 1 }
puts "[llength $argv] Tcl files complete"
