
proc numbra::dialog_fonts {} {
    if {[lsearch -exact [font names] NumbraDlgHead] >= 0} return
    set fam "Microsoft YaHei UI"
    font create NumbraDlgHead -family $fam -size 13 -weight bold
    font create NumbraDlg9 -family $fam -size 9
    font create NumbraDlg9B -family $fam -size 9 -weight bold
    font create NumbraDlg8 -family $fam -size 8
    # The draft's digits in the editor's Latin monospace face.
    set mono Consolas
    catch {set mono [font configure NumbraScore -family]}
    font create NumbraDlgMono -family $mono -size 10
}

proc numbra::dlg_row_label {c row text} {
    label $c.l$row -text $text -background $::UI(sidebar) -foreground $::UI(muted) \
        -font NumbraDlg9B -anchor w
    grid $c.l$row -row $row -column 0 -sticky w -pady 3
}

# A read-only box at least as wide as its longest choice in its own font, whatever the
# font the session picks for the Chinese texts.
proc numbra::fit_choices {box} {
    set font [$box cget -font]
    set zero [font measure $font 0]
    set widest 0
    foreach value [$box cget -values] { set widest [expr {max($widest, [font measure $font $value])}] }
    set chars [expr {($widest + $zero - 1) / $zero + 1}]
    if {$chars > [$box cget -width]} { $box configure -width $chars }
}

proc numbra::dlg_note {path text} {
    label $path -text $text -background $::UI(sidebar) -foreground $::UI(muted) -font NumbraDlg9
}

proc numbra::dlg_tip {ns widget id} {
    bind $widget <Enter> +[list ${ns}tip_show $widget $id]
    bind $widget <Leave> +[list ${ns}tip_hide]
    bind $widget <ButtonPress> +[list ${ns}tip_hide]
}

# Inverse colours in every theme; no window-manager decoration.
proc numbra::show_tip {t widget text} {
    toplevel $t -background $::UI(ink)
    wm overrideredirect $t 1
    label $t.l -text $text -justify left -background $::UI(ink) -foreground $::UI(bg) \
        -font NumbraDlg9 -padx 10 -pady 7
    pack $t.l
    set x [expr {[winfo rootx $widget] + 6}]
    set y [expr {[winfo rooty $widget] + [winfo height $widget] + 8}]
    # A tip from a button near the screen's right edge moves left to stay readable whole.
    set x [expr {max(0, min($x, [winfo screenwidth $t] - [winfo reqwidth $t.l]))}]
    wm geometry $t +$x+$y
}

proc numbra::audio_progress_style {} {
    ttk::style configure Audio.Horizontal.TProgressbar -troughcolor $::UI(line_soft) \
        -background $::UI(accent) -bordercolor $::UI(line) -lightcolor $::UI(accent) \
        -darkcolor $::UI(accent) -thickness 8
}

proc numbra::build_analysis_dialog {w ns v name keys grids ranges shifts metres} {
    numbra::dialog_fonts
    catch numbra::audio_progress_style
    toplevel $w -background $::UI(bg)
    wm title $w "音频分析 — $name"
    wm transient $w .
    wm withdraw $w
    wm protocol $w WM_DELETE_WINDOW ${ns}close
    bind $w <Escape> "${ns}escape; break"

    set r $w.root
    ttk::frame $r -style Workspace.TFrame -padding {16 14}
    pack $r -fill both -expand 1
    label $r.name -text $name -background $::UI(bg) -foreground $::UI(ink) -font NumbraDlgHead -anchor w
    label $r.meta -text "读取文件…" -background $::UI(bg) -foreground $::UI(muted) -font NumbraDlg9 -anchor w
    pack $r.name -fill x
    pack $r.meta -fill x -pady {2 0}

    canvas $r.wave -height 76 -background $::UI(line_soft) -highlightthickness 1 \
        -highlightbackground $::UI(line) -highlightcolor $::UI(line) -borderwidth 0
    pack $r.wave -fill x -pady 10
    bind $r.wave <Configure> ${ns}redraw
    bind $r.wave <ButtonPress-1> [list ${ns}wave_press %x]
    bind $r.wave <B1-Motion> [list ${ns}wave_drag %x]
    bind $r.wave <ButtonRelease-1> ${ns}wave_release

    set c $r.card
    ttk::frame $c -style Sidebar.TFrame -padding {14 12}
    pack $c -fill x
    grid columnconfigure $c 1 -weight 1

    numbra::dlg_row_label $c 0 "调性"
    ttk::combobox $c.key -textvariable ${v}(key) -state readonly -width 14 -values $keys
    numbra::fit_choices $c.key
    ttk::button $c.rel -text "关系大小调" -style Tool.TButton -width 10 -command ${ns}relative
    grid $c.key -row 0 -column 1 -sticky w -pady 3
    grid $c.rel -row 0 -column 2 -sticky w -padx {10 0} -pady 3
    bind $c.key <<ComboboxSelected>> ${ns}key_selected
    numbra::dlg_tip $ns $c.rel relative

    numbra::dlg_note $c.keynote "—"
    grid $c.keynote -row 1 -column 0 -columnspan 3 -sticky w
    label $c.cands -text "" -background $::UI(sidebar) -foreground $::UI(muted2) -font NumbraDlg8 \
        -justify left -anchor w
    grid $c.cands -row 2 -column 0 -columnspan 3 -sticky w -pady {0 6}

    numbra::dlg_row_label $c 3 "BPM"
    set f $c.f3
    frame $f -background $::UI(sidebar)
    ttk::entry $f.bpm -textvariable ${v}(bpm) -width 6
    ttk::button $f.x2 -text "×2" -style Tool.TButton -width 4 -command [list ${ns}scale_bpm 2]
    ttk::button $f.half -text "÷2" -style Tool.TButton -width 4 -command [list ${ns}scale_bpm 0.5]
    numbra::dlg_note $f.conf ""
    pack $f.bpm -side left
    pack $f.x2 -side left -padx {6 0}
    pack $f.half -side left -padx {4 0}
    pack $f.conf -side left -padx {10 0}
    grid $f -row 3 -column 1 -columnspan 2 -sticky w -pady 3

    numbra::dlg_row_label $c 4 "拍号"
    set f $c.f4
    frame $f -background $::UI(sidebar)
    ttk::combobox $f.metre -textvariable ${v}(metre) -state readonly -width 6 -values $metres
    numbra::fit_choices $f.metre
    numbra::dlg_note $f.hint ""
    pack $f.metre -side left
    pack $f.hint -side left -padx {10 0}
    grid $f -row 4 -column 1 -columnspan 2 -sticky w -pady 3

    numbra::dlg_row_label $c 5 "调音"
    numbra::dlg_note $c.tuning "—"
    grid $c.tuning -row 5 -column 1 -columnspan 2 -sticky w -pady 3

    foreach {row label box values width var event note} [list \
            6 "网格" grid $grids 8 grid grid_selected "1/8 更稳，1/16 更细（也更容易把噪声当短音）" \
            7 "音区" range $ranges 10 range range_selected "只过滤旋律音域，不改调性/BPM" \
            8 "小节线" shift $shifts 7 shift shift_selected "旋律被小节线切错时，整首挪几拍试试"] {
        numbra::dlg_row_label $c $row $label
        set f $c.f$row
        frame $f -background $::UI(sidebar)
        ttk::combobox $f.$box -textvariable ${v}($var) -state readonly -width $width -values $values
        numbra::fit_choices $f.$box
        numbra::dlg_note $f.note $note
        pack $f.$box -side left
        pack $f.note -side left -padx {10 0}
        grid $f -row $row -column 1 -columnspan 2 -sticky w -pady 3
        bind $f.$box <<ComboboxSelected>> ${ns}$event
    }

    numbra::dlg_row_label $c 9 "剪裁"
    set f $c.f9
    frame $f -background $::UI(sidebar)
    ttk::checkbutton $f.trim -text "裁掉引子/尾奏" -variable ${v}(trim) -command ${ns}trim_toggled
    numbra::dlg_note $f.note "只留反复出现的主题段落"
    pack $f.trim -side left
    pack $f.note -side left -padx {10 0}
    grid $f -row 9 -column 1 -columnspan 2 -sticky w -pady 3

    numbra::dlg_row_label $c 10 "片段"
    set f $c.f10
    frame $f -background $::UI(sidebar)
    ttk::entry $f.start -textvariable ${v}(start) -width 7
    label $f.to -text "到" -background $::UI(sidebar) -foreground $::UI(muted) -font NumbraDlg9
    ttk::entry $f.end -textvariable ${v}(end) -width 7
    ttk::button $f.whole -text "整首" -style Tool.TButton -width 5 -command ${ns}reset_span
    numbra::dlg_note $f.note "只分析这一段；填 1:23 或拖波形选择"
    pack $f.start -side left
    pack $f.to -side left -padx {6 0}
    pack $f.end -side left -padx {6 0}
    pack $f.whole -side left -padx {8 0}
    pack $f.note -side left -padx {10 0}
    grid $f -row 10 -column 1 -columnspan 2 -sticky w -pady 3
    foreach e [list $f.start $f.end] {
        bind $e <Return> ${ns}start_cached
        bind $e <KeyRelease> ${ns}redraw
    }

    label $r.warn -text "" -background $::UI(bg) -foreground $::UI(warning) -font NumbraDlg9 \
        -justify left -anchor w -wraplength 520
    pack $r.warn -fill x -pady {10 0}
    numbra::dlg_progress $r $ns $v

    ttk::frame $r.btns -style Workspace.TFrame
    ttk::button $r.btns.again -text "重新分析" -command ${ns}reanalyse
    ttk::button $r.btns.draft -text "生成简谱初稿…" -state disabled -command ${ns}open_draft
    ttk::button $r.btns.apply -text "填入曲谱信息" -style Accent.TButton -state disabled -command ${ns}apply
    ttk::checkbutton $r.btns.title -text "同时填入曲名" -variable ${v}(title)
    pack $r.btns.again -side left
    pack $r.btns.draft -side left -padx {8 0}
    pack $r.btns.apply -side right
    pack $r.btns.title -side right -padx {0 10}
    pack $r.btns -fill x -pady {12 0}
    # The buttons, the cancel row, the progress bar, the warnings and the card take their
    # room first, from the bottom up: a short dialog shortens the waveform, never them.
    foreach part [list $r.btns $r.ph $r.bar $r.warn $c] {
        pack configure $part -side bottom -before $r.name
    }
    pack configure $r.wave -fill both -expand 1
    numbra::dlg_tip $ns $r.btns.draft draft
    # No narrower or shorter than its content where the screen has the room.
    update idletasks
    set min_w [expr {max(560, [winfo reqwidth $w])}]
    numbra::dialog_size $w [expr {max(600, $min_w)}] 790 $min_w [expr {max(680, [winfo reqheight $w])}]
    wm deiconify $w
    numbra::take_keys $w
}

# The progress bar over the phase line and its cancel button, the same in both dialogs.
proc numbra::dlg_progress {r ns v} {
    ttk::progressbar $r.bar -orient horizontal -mode determinate -maximum 1 -value 0 \
        -style Audio.Horizontal.TProgressbar
    pack $r.bar -fill x -pady {12 4}
    ttk::frame $r.ph -style Workspace.TFrame
    label $r.ph.l -textvariable ${v}(phase) -background $::UI(bg) -foreground $::UI(muted) -font NumbraDlg9
    ttk::button $r.ph.cancel -text "取消" -style Tool.TButton -command ${ns}cancel
    pack $r.ph.l -side left
    pack $r.ph.cancel -side right
    pack $r.ph -fill x
}

proc numbra::build_draft_dialog {w master ns v name engines grids ranges measures} {
    numbra::dialog_fonts
    catch numbra::audio_progress_style
    toplevel $w -background $::UI(bg)
    wm title $w "生成简谱初稿 — $name"
    wm transient $w $master
    numbra::dialog_size $w 660 680 600 600
    wm protocol $w WM_DELETE_WINDOW ${ns}close
    bind $w <Escape> "${ns}escape; break"

    set r $w.root
    ttk::frame $r -style Workspace.TFrame -padding {16 14}
    pack $r -fill both -expand 1
    label $r.head -text "生成简谱初稿" -background $::UI(bg) -foreground $::UI(ink) -font NumbraDlgHead -anchor w
    label $r.meta -textvariable ${v}(meta) -background $::UI(bg) -foreground $::UI(muted) -font NumbraDlg9 -anchor w
    pack $r.head -fill x
    pack $r.meta -fill x -pady {2 0}

    set o $r.opts
    ttk::frame $o -style Sidebar.TFrame -padding {12 10}
    pack $o -fill x -pady {10 0}
    grid columnconfigure $o 1 -weight 1
    grid columnconfigure $o 3 -weight 1
    foreach {row col label box values width var} [list \
            0 0 "引擎" engine $engines 24 engine \
            0 2 "量化网格" grid $grids 10 grid \
            1 0 "音区" range $ranges 24 range \
            1 2 "每行小节" measures $measures 10 measures] {
        label $o.l$box -text $label -background $::UI(sidebar) -foreground $::UI(muted) -font NumbraDlg9B -anchor w
        ttk::combobox $o.$box -textvariable ${v}($var) -state readonly -width $width -values $values
        numbra::fit_choices $o.$box
        grid $o.l$box -row $row -column $col -sticky w -padx {0 6} -pady 3
        if {$col == 0} {
            grid $o.$box -row $row -column 1 -sticky ew -padx {0 14} -pady 3
        } else {
            grid $o.$box -row $row -column 3 -sticky w -pady 3
        }
    }

    numbra::dlg_progress $r $ns $v

    # Packed from the bottom up so the preview takes whatever height is left.
    ttk::frame $r.btns -style Workspace.TFrame
    ttk::button $r.btns.again -text "重新生成" -command ${ns}start
    ttk::button $r.btns.copy -text "复制文本" -state disabled -command ${ns}copy
    ttk::button $r.btns.close -text "关闭" -command ${ns}close
    ttk::button $r.btns.insert -text "新建曲谱并插入" -style Accent.TButton -state disabled -command ${ns}insert
    pack $r.btns.again -side left
    pack $r.btns.copy -side left -padx {8 0}
    pack $r.btns.close -side right
    pack $r.btns.insert -side right -padx {0 8}
    pack $r.btns -side bottom -fill x -pady {12 0}
    label $r.warn -text "" -background $::UI(bg) -foreground $::UI(warning) -font NumbraDlg9 \
        -justify left -anchor w -wraplength 600
    pack $r.warn -side bottom -fill x -pady {4 0}
    label $r.stats -textvariable ${v}(stats) -background $::UI(bg) -foreground $::UI(muted) -font NumbraDlg9 -anchor w
    pack $r.stats -side bottom -fill x -pady {8 0}

    set p $r.pv
    ttk::frame $p -style Workspace.TFrame
    text $p.text -height 16 -wrap none -font NumbraDlgMono -background $::UI(sidebar) \
        -foreground $::UI(ink) -insertbackground $::UI(ink) -relief flat -borderwidth 0 \
        -padx 10 -pady 8 -highlightthickness 1 -highlightbackground $::UI(line) \
        -highlightcolor $::UI(line) -state disabled \
        -yscrollcommand [list $p.ys set] -xscrollcommand [list $p.xs set]
    ttk::scrollbar $p.ys -orient vertical -command [list $p.text yview]
    ttk::scrollbar $p.xs -orient horizontal -command [list $p.text xview]
    grid $p.text -row 0 -column 0 -sticky nsew
    grid $p.ys -row 0 -column 1 -sticky ns
    grid $p.xs -row 1 -column 0 -sticky ew
    grid rowconfigure $p 0 -weight 1
    grid columnconfigure $p 0 -weight 1
    pack $p -fill both -expand 1 -pady {10 0}
    numbra::take_keys $w
}

# The segment bar's scale: press, drag and release seek (the play bar itself is built with
# the preview).
proc numbra::bind_play_scale {s} {
    bind $s <ButtonPress-1> +numbra::on_play_scale_press
    bind $s <B1-Motion> +numbra::on_play_scale_motion
    bind $s <ButtonRelease-1> +numbra::on_play_scale_release
}

# File drops over every widget under a root: tkdnd's virtual events answer an action.
proc numbra::register_drop {w} {
    tkdnd::drop_target register $w DND_Files
    bind $w <<Drop>> {numbra::on_drop %D}
    bind $w <<DropEnter>> {numbra::fetch_drag_data; numbra::on_drop_hover 1}
    bind $w <<DropLeave>> {numbra::on_drop_hover 0}
}

# A drag source may end as soon as it has sent the drop (a script, a file manager that
# closes), and its data goes with it. The files are asked for when the drag enters a
# target, while the source is there, and the drop takes them from there; a drop whose
# files could be read at neither time says so instead of failing in tkdnd.
proc numbra::keep_drag_data {} {
    set ::numbra::drag_data {}
    set ::numbra::drag_data_known 0
    set ::numbra::drag_unreadable 0
    if {[info procs ::tkdnd::xdnd::_numbra_dropped_data] ne ""} return
    rename ::tkdnd::xdnd::_GetDroppedData ::tkdnd::xdnd::_numbra_dropped_data
    rename ::tkdnd::xdnd::_HandleXdndEnter ::tkdnd::xdnd::_numbra_enter
    proc ::tkdnd::xdnd::_HandleXdndEnter {args} {
        set ::numbra::drag_data {}
        set ::numbra::drag_data_known 0
        set ::numbra::drag_unreadable 0
        ::tkdnd::xdnd::_numbra_enter {*}$args
    }
    proc ::tkdnd::xdnd::_GetDroppedData {time} {
        if {$::numbra::drag_data_known} {return $::numbra::drag_data}
        if {[catch {::tkdnd::xdnd::_numbra_dropped_data $time} data]} {
            set ::numbra::drag_unreadable 1
            return {}
        }
        return [numbra::utf8_paths $data]
    }
}

proc numbra::fetch_drag_data {} {
    if {![info exists ::numbra::drag_data_known] || $::numbra::drag_data_known} return
    if {![catch {::tkdnd::xdnd::_numbra_dropped_data 0} data]} {
        set ::numbra::drag_data [numbra::utf8_paths $data]
        set ::numbra::drag_data_known 1
    }
}

# tkdnd hands a file URI's percent-escapes back one character per byte: a name in UTF-8
# (every name but plain ASCII) comes out garbled until its bytes are read as UTF-8.
proc numbra::utf8_paths {paths} {
    set out {}
    foreach p $paths {
        if {[regexp {^[\u0000-\u00ff]*$} $p]} {set p [encoding convertfrom utf-8 $p]}
        lappend out $p
    }
    return $out
}
