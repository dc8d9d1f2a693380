
namespace eval numbra {}

# Rows of the insert toolbar: group name, then label, text before, text after, width.
set numbra::insert_groups {
    "音符" {
        1 1 "" 2  2 2 "" 2  3 3 "" 2  4 4 "" 2  5 5 "" 2  6 6 "" 2  7 7 "" 2  "0休" 0 "" 3
    }
    "修饰" {
        "#" "#" "" 2  "低()" "(" ")" 3  "高\[\]" "\[" "\]" 3  "低," "," "" 3  "高'" "'" "" 3
        "延长" "-" "" 3  "减时" "_" "" 3  "附点" "." "" 3  "连音" "~" "" 3
    }
    "小节" {
        "|" " | " "" 4  "||" " ||" "" 4  "|:" "|: " "" 4  ":|" " :| " "" 4  "空格" " " "" 4
    }
    "装饰" {
        "三连音" "\{" "\}" 6  "倚音" "^" "" 4  "休止" "0" "" 3
    }
    "和弦" {
        "C" "\[C\] " "" 4  "G" "\[G\] " "" 4  "Am" "\[Am\] " "" 5  "F" "\[F\] " "" 4
        "Em" "\[Em\] " "" 5  "Dm" "\[Dm\] " "" 5
    }
}

proc numbra::toolbar_row {bar name title} {
    set row $bar.$name
    ttk::frame $row -style Editor.TFrame
    pack $row -side top -fill x -pady {3 0}
    ttk::label $row.title -text $title -style Hint.TLabel -width 4
    pack $row.title -side left
    return $row
}

# rhythm_labels: the presets' labels in order; each button applies its preset by index.
# Widths are minimums (negative -width): a CJK label is wider than that many average
# characters and would be cut off otherwise.
proc numbra::build_insert_toolbar {bar rhythm_labels} {
    set g 0
    foreach {title buttons} $numbra::insert_groups {
        set row [numbra::toolbar_row $bar g$g $title]
        set i 0
        foreach {label before after width} $buttons {
            ttk::button $row.b$i -text $label -style Tool.TButton -width -$width \
                -command [list numbra::insert_at_cursor $before $after]
            pack $row.b$i -side left -padx {1 0}
            incr i
        }
        incr g
    }
    set row [numbra::toolbar_row $bar rhythm "节奏"]
    set i 0
    foreach label $rhythm_labels {
        set width [expr {min(8, max(4, [string length $label] + 1))}]
        ttk::button $row.b$i -text $label -style Tool.TButton -width -$width \
            -command [list numbra::apply_rhythm $i]
        pack $row.b$i -side left -padx {1 0}
        incr i
    }
    set row [numbra::toolbar_row $bar ops "操作"]
    foreach {name id label width} {insert measure_insert "插小节" 6 delete measure_delete "删小节" 6
                                   copy measure_copy_previous "复制上一" 7} {
        ttk::button $row.$name -text $label -style Tool.TButton -width -$width \
            -command [list numbra::run_command $id]
        pack $row.$name -side left -padx {1 0}
    }
}

proc numbra::bind_preview_canvas {c} {
    bind $c <Configure> {numbra::on_canvas_configure %w %h}
    bind $c <Button-1> {numbra::on_canvas_click %x %y}
    bind $c <Button-3> {numbra::on_canvas_right_click %x %y %X %Y}
}

# The note context menu, made on first use and kept. `items` holds {label command} pairs
# and "-" for a separator.
proc numbra::note_menu {m items} {
    if {![winfo exists $m]} {
        menu $m -tearoff 0 -borderwidth 0 -background $::UI(panel) -foreground $::UI(ink) \
            -activebackground $::UI(accent_bg) -activeforeground $::UI(ink)
        foreach item $items {
            if {$item eq "-"} {
                $m add separator
            } else {
                lassign $item label cmd
                $m add command -label $label -command $cmd
            }
        }
    }
    return $m
}

proc numbra::popup_note_menu {m x y items} {
    tk_popup [numbra::note_menu $m $items] $x $y
    catch {grab release $m}
}

# The wheel scrolls what is under the pointer. `early` sits ahead of the class bindings of
# the score text and the scrollbars, which scroll by their own amounts otherwise.
proc numbra::bind_mousewheel {early} {
    foreach tag [list all $early] {
        bind $tag <MouseWheel> {numbra::on_mousewheel %X %Y 0 %D 0}
        bind $tag <Button-4> {numbra::on_mousewheel %X %Y 4 0 0}
        bind $tag <Button-5> {numbra::on_mousewheel %X %Y 5 0 0}
        bind $tag <Shift-MouseWheel> {numbra::on_mousewheel %X %Y 0 %D 1}
        bind $tag <Shift-Button-4> {numbra::on_mousewheel %X %Y 4 0 1}
        bind $tag <Shift-Button-5> {numbra::on_mousewheel %X %Y 5 0 1}
    }
}

# The text fields and boxes under `w`. Tk's own Tab traversal would take Ctrl+Tab there
# before an application-wide binding is looked at.
proc numbra::fields_under {w} {
    set out {}
    foreach c [winfo children $w] {
        if {[winfo class $c] in {TEntry TCombobox}} { lappend out $c }
        lappend out {*}[numbra::fields_under $c]
    }
    return $out
}

proc numbra::put_early_tag {early widgets} {
    foreach w $widgets {
        set tags [bindtags $w]
        if {[lsearch -exact $tags $early] < 0} {
            bindtags $w [linsert $tags 1 $early]
        }
    }
}

# A button or a box that has acted gives the keys back to the editor or the preview,
# whichever had them last: left on the button, the next Space would press it again and
# typed notes would go nowhere. An action that put the keys somewhere itself (the editor,
# a dialog) keeps them there.
set numbra::focus_home ""
proc numbra::track_focus_home {widgets} {
    if {$numbra::focus_home eq ""} { set numbra::focus_home [lindex $widgets 0] }
    foreach w $widgets {
        bind $w <FocusIn> +[list set ::numbra::focus_home $w]
    }
}
proc numbra::focus_back {w} {
    if {![winfo exists $w] || ![winfo exists $numbra::focus_home]} return
    set now [focus]
    if {$now eq $w || $now eq ""} { focus $numbra::focus_home }
}
proc numbra::act_then_focus_back {w script} {
    try {
        uplevel #0 $script
    } finally {
        numbra::focus_back $w
    }
}
# Every button, check button and box under `roots`; a box hands the keys back once its list
# has closed and given them to it.
proc numbra::hand_focus_back {roots} {
    foreach w $roots {
        if {![winfo exists $w]} continue
        switch -- [winfo class $w] {
            TButton - TCheckbutton - TRadiobutton {
                set cmd [$w cget -command]
                if {$cmd ne "" && [lindex $cmd 0] ne "numbra::act_then_focus_back"} {
                    $w configure -command [list numbra::act_then_focus_back $w $cmd]
                }
            }
            TCombobox {
                if {[$w cget -state] eq "readonly"} {
                    bind $w <<ComboboxSelected>> +[list after idle [list numbra::focus_back $w]]
                }
            }
        }
        numbra::hand_focus_back [winfo children $w]
    }
}
# Each button under `w` that runs a command of the table, handed to the window with its id
# (numbra::bind_command_button), also once its command hands the keys back.
proc numbra::bind_command_buttons {w} {
    foreach c [winfo children $w] {
        if {[winfo class $c] eq "TButton"} {
            set cmd [$c cget -command]
            if {[lindex $cmd 0] eq "numbra::act_then_focus_back"} { set cmd [lindex $cmd 2] }
            if {[llength $cmd] == 2 && [lindex $cmd 0] eq "numbra::run_command"} {
                numbra::bind_command_button $c [lindex $cmd 1]
            }
        }
        numbra::bind_command_buttons $c
    }
}
