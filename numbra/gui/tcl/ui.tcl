
namespace eval numbra {}

# The program speaks Chinese whatever the locale: the standard dialogs take their texts
# from Tk's Chinese catalog, whose Yes and No would read 确定 and 取消, so a box that says
# "否：不保存" must have its own 是, 否 and 取消.
proc numbra::speak_chinese {} {
    ::msgcat::mclocale zh_cn
    namespace eval ::tk {
        ::msgcat::mcload [file join $::tk_library msgs]
        foreach {en zh} {
            &Yes 是  &No 否  &Cancel 取消  &OK 确定  &Abort 中止  &Retry 重试  &Ignore 忽略
            "File \"%1\$s\"  does not exist." "文件“%1\$s”不存在。"
        } {
            ::msgcat::mcset zh_cn $en $zh
        }
    }
    # Chinese has no spaces to wrap at, so a box wraps its sentence where its room ends, a
    # "？" alone on the next line: room for a sentence with a file's name in it.
    option add *Dialog.msg.wrapLength 5i userDefault
    option add *Dialog.dtl.wrapLength 5i userDefault
}

# Tk's own message box gives its default button the keys only once that button is first on
# screen, a moment after the box: Return pressed before then reaches the box itself, where
# the box's binding presses nothing. There it presses the default button.
proc numbra::message_box {args} {
    set id [after idle numbra::return_presses_the_default]
    try {
        return [tk_messageBox {*}$args]
    } finally {
        after cancel $id
    }
}
proc numbra::return_presses_the_default {} {
    set w .__tk__messagebox
    if {![winfo exists $w]} return
    bind $w <Return> {+
        if {"%W" eq [winfo toplevel %W]} {
            foreach b [winfo children %W] {
                if {[winfo class $b] in {Button TButton} && [$b cget -default] eq "active"} {
                    $b invoke
                    break
                }
            }
        }
    }
}

# A yes/no message box whose Escape and close button answer "later", so that putting a
# question off is never taken for its explicit No.
proc numbra::ask_yes_no_later {args} {
    set id [after idle numbra::escape_answers_later]
    set answer [numbra::message_box -type yesno {*}$args]
    after cancel $id
    return $answer
}
proc numbra::escape_answers_later {} {
    foreach w [list .__tk__messagebox] {
        if {![winfo exists $w]} continue
        bind $w <Escape> {set ::tk::Priv(button) later}
        wm protocol $w WM_DELETE_WINDOW {set ::tk::Priv(button) later}
    }
}

# Opening a folder does not wait for the file manager; tests replace this procedure.
proc numbra::open_in_file_manager {path} {
    exec xdg-open $path &
}

set numbra::SIDEBAR_W 232

proc numbra::build_ui {score_body} {
    grid columnconfigure . 0 -weight 1
    grid rowconfigure . 1 -weight 1

    # ---- header ----
    ttk::frame .hdr -style Header.TFrame -padding {18 10 18 9}
    ttk::label .hdr.mark -text "\u266b" -style Title.TLabel -font NumbraBrandMark
    ttk::label .hdr.brand -text "Vellastro" -style Title.TLabel
    ttk::separator .hdr.sep -orient vertical
    ttk::label .hdr.file -style FileTitle.TLabel
    ttk::button .hdr.save -text "保存" -command {numbra::run_command save_score}
    ttk::button .hdr.export -text "导出" -style Accent.TButton -command {numbra::run_command export_images}
    ttk::button .hdr.preview -text "预览" -command {numbra::run_command refresh_preview}
    grid .hdr.mark -row 0 -column 0 -padx {0 7}
    grid .hdr.brand -row 0 -column 1
    grid .hdr.sep -row 0 -column 2 -sticky ns -padx 18
    grid .hdr.file -row 0 -column 3 -sticky w
    grid .hdr.save -row 0 -column 4 -padx {6 0}
    grid .hdr.export -row 0 -column 5 -padx {6 0}
    grid .hdr.preview -row 0 -column 6 -padx {6 0}
    grid columnconfigure .hdr 3 -weight 1
    grid .hdr -row 0 -column 0 -sticky ew
    if {![info exists ::file_title_var]} { set ::file_title_var "" }
    trace add variable ::file_title_var write numbra::fit_file_title
    bind .hdr <Configure> numbra::fit_file_title
    numbra::fit_file_title

    # ---- workspace ----
    ttk::frame .ws -style Workspace.TFrame
    grid .ws -row 1 -column 0 -sticky nsew
    grid rowconfigure .ws 0 -weight 1
    # The sidebar and the preview keep their widths whatever their texts ask for; the
    # editor takes the rest. Below 1,100 px the preview gives up to 70 px first, then the
    # editor down to the width of its insert toolbar. The sidebar is a little wider than
    # its minimum, so that "半音阶 C（12 孔）" reads whole in its box.
    grid columnconfigure .ws 0 -minsize 220 -weight 0
    grid columnconfigure .ws 1 -minsize 448 -weight 1
    grid columnconfigure .ws 2 -minsize 320 -weight 0
    bind .ws <Configure> {numbra::fit_columns %w}

    numbra::build_sidebar
    numbra::build_editor $score_body
    numbra::build_preview

    # ---- status bar ----
    ttk::frame .st -style Status.TFrame -padding {12 6}
    ttk::frame .st.chips -style Status.TFrame
    ttk::label .st.text -style Status.TLabel -anchor w
    ttk::label .st.hint -style Status.TLabel -anchor e
    grid .st.chips -row 0 -column 0 -sticky w
    grid .st.text -row 0 -column 1 -sticky ew -padx {10 0}
    grid .st.hint -row 0 -column 2 -sticky e -padx {12 0}
    grid columnconfigure .st 1 -weight 1
    grid .st -row 2 -column 0 -sticky ew
    trace add variable ::status_var write numbra::fit_status
    trace add variable ::status_hint_var write numbra::fit_status
    bind .st <Configure> numbra::fit_status
    bind .st.chips <Configure> numbra::fit_status
    numbra::fit_status
}

# The preview's width for a work area `width` wide: 390 px while the editor keeps 478 px,
# then less, down to 320 px.
proc numbra::fit_columns {width} {
    if {![winfo exists .ws.pv]} return
    set pv [expr {max(320, min(390, $width - $::numbra::SIDEBAR_W - 478))}]
    if {[.ws.pv cget -width] != $pv} { .ws.pv configure -width $pv }
}

# A text cut to a width in a font, "…" at the cut; the whole text when it fits.
proc numbra::elide {text font room} {
    if {[font measure $font $text] <= $room} { return $text }
    set lo 0
    set hi [string length $text]
    while {$lo < $hi} {
        set mid [expr {($lo + $hi + 1) / 2}]
        if {[font measure $font "[string range $text 0 [expr {$mid - 1}]]\u2026"] <= $room} {
            set lo $mid
        } else {
            set hi [expr {$mid - 1}]
        }
    }
    return "[string range $text 0 [expr {$lo - 1}]]\u2026"
}

# The tabs share the tab bar's width. While they fit, each shows its whole text; when they
# do not, every name longer than a common room is cut to it with "…" (its blanks and dirty
# mark kept), so that all tabs, the active one too, stay in view. The full texts are the
# variables ::_tab_label_<i>.
proc numbra::fit_tabs {args} {
    set bar .ws.ed.tabs
    if {![winfo exists $bar.t0.name]} return
    set font [numbra::label_font $bar.t0.name]
    set width [winfo width $bar]
    set cells {}
    for {set i 0} {[winfo exists $bar.t$i.name] && [info exists ::_tab_label_$i]} {incr i} {
        lappend cells $bar.t$i [set ::_tab_label_$i]
    }
    # Around each name: its label's padding, the close mark and the 2 px after the cell.
    set room [expr {$width - ([winfo exists $bar.plus] ? [winfo reqwidth $bar.plus] + 4 : 0)}]
    set full 0
    set widths {}
    foreach {c text} $cells {
        set shown [font measure $font [$c.name cget -text]]
        set room [expr {$room - ([winfo reqwidth $c.name] - $shown + [winfo reqwidth $c.x] + 2)}]
        set w [font measure $font $text]
        lappend widths $w
        incr full $w
    }
    if {$width <= 1 || $full <= $room} {
        set cap -1
    } else {
        # The largest common room that fits, found by halving.
        set lo 0
        set hi [tcl::mathfunc::max {*}$widths]
        while {$lo < $hi} {
            set mid [expr {($lo + $hi + 1) / 2}]
            set sum 0
            foreach w $widths { incr sum [expr {min($w, $mid)}] }
            if {$sum <= $room} { set lo $mid } else { set hi [expr {$mid - 1}] }
        }
        set cap $lo
    }
    foreach {c text} $cells w $widths {
        if {$cap < 0 || $w <= $cap} {
            set shown $text
        } else {
            set name [string trim $text]
            set lead [string repeat " " [expr {[string length $text] - [string length [string trimleft $text]]}]]
            set trail [string repeat " " [expr {[string length $text] - [string length [string trimright $text]]}]]
            set dirty ""
            if {[string match {* \*} $name]} {
                set dirty " *"
                set name [string range $name 0 end-2]
            }
            set decor [font measure $font "$lead$dirty$trail"]
            set shown "$lead[numbra::elide $name $font [expr {max(0, $cap - $decor)}]]$dirty$trail"
        }
        if {[$c.name cget -text] ne $shown} { $c.name configure -text $shown }
    }
}

proc numbra::label_font {w} {
    set font [ttk::style lookup [$w cget -style] -font]
    if {$font eq ""} { set font TkDefaultFont }
    return $font
}

# The status line: the chips keep their room, the hint takes what it needs up to half of
# the rest and the status text the remainder, so neither pushes the other out.
proc numbra::fit_status {args} {
    if {![winfo exists .st.hint]} return
    set width [winfo width .st]
    if {$width <= 1} {
        .st.hint configure -text $::status_hint_var
        .st.text configure -text $::status_var
        return
    }
    set room [expr {max(0, $width - 24 - [winfo reqwidth .st.chips] - 22)}]
    set hint [numbra::elide $::status_hint_var [numbra::label_font .st.hint] [expr {$room / 2}]]
    .st.hint configure -text $hint
    set rest [expr {$room - [font measure [numbra::label_font .st.hint] $hint]}]
    .st.text configure -text [numbra::elide $::status_var [numbra::label_font .st.text] $rest]
}

# The file title takes the header's room beside the brand and the buttons, ending in "…"
# when longer.
proc numbra::fit_file_title {args} {
    if {![winfo exists .hdr.file]} return
    set width [winfo width .hdr]
    if {$width <= 1} {
        .hdr.file configure -text $::file_title_var
        return
    }
    # The header's padding and the gaps of the grid.
    set used [expr {18 + 18 + 7 + 36 + 3 * 6}]
    foreach c {mark brand sep save export preview} { incr used [winfo reqwidth .hdr.$c] }
    .hdr.file configure -text [numbra::elide $::file_title_var [numbra::label_font .hdr.file] [expr {$width - $used}]]
}

# The play bar's info takes its row's width, ending in "…" when longer, so the bar never
# widens the preview.
proc numbra::fit_play_info {args} {
    set b .ws.pv.frame.play
    if {![winfo exists $b.info]} return
    set width [winfo width $b]
    if {$width <= 1} {
        $b.info configure -text $::_play_info_var
        return
    }
    $b.info configure -text [numbra::elide $::_play_info_var [numbra::label_font $b.info] [expr {$width - 4}]]
}

proc numbra::field_label {parent name text row col} {
    ttk::label $parent.$name -text $text -style SidebarMuted.TLabel
    grid $parent.$name -row $row -column $col -sticky w -padx {0 7} -pady 1
}

proc numbra::build_sidebar {} {
    set s .ws.side
    ttk::frame $s -style Sidebar.TFrame -padding {14 14 12 12} -width $::numbra::SIDEBAR_W
    grid $s -row 0 -column 0 -sticky nsew
    grid propagate $s 0
    grid columnconfigure $s 0 -weight 1
    grid rowconfigure $s 3 -weight 1

    # 曲谱信息
    set c $s.info
    ttk::labelframe $c -text "曲谱信息" -style Card.TLabelframe -padding {9 8 9 9}
    grid $c -row 0 -column 0 -sticky ew -pady {0 8}
    numbra::field_label $c l_title "曲名" 0 0
    ttk::entry $c.title -textvariable title_var -width 8 -style Side.TEntry
    grid $c.title -row 0 -column 1 -columnspan 3 -sticky ew -pady 1
    numbra::field_label $c l_key "调性" 1 0
    ttk::entry $c.key -textvariable key_var -width 8 -style Side.TEntry
    grid $c.key -row 1 -column 1 -columnspan 3 -sticky ew -pady 1
    numbra::field_label $c l_time "拍号" 2 0
    # "拍号" and "BPM" share one row of the narrow sidebar: as wide as "6/8" and "300", and
    # sharing whatever more the row has.
    ttk::combobox $c.time -textvariable time_var -state readonly -width 3 -style Side.TCombobox \
        -values [list "" 2/4 3/4 4/4 6/8]
    grid $c.time -row 2 -column 1 -sticky ew -pady 1
    numbra::field_label $c l_bpm "BPM" 2 2
    grid configure $c.l_bpm -padx {6 4}
    ttk::entry $c.bpm -textvariable bpm_var -width 3 -style Narrow.TEntry
    grid $c.bpm -row 2 -column 3 -sticky ew -pady 1
    grid columnconfigure $c 1 -weight 1
    grid columnconfigure $c 3 -weight 1
    bind $c.time <<ComboboxSelected>> numbra::schedule_preview

    # 页面设置
    set c $s.page
    ttk::labelframe $c -text "页面设置" -style Card.TLabelframe -padding {9 8 9 9}
    grid $c -row 1 -column 0 -sticky ew -pady {0 8}
    grid columnconfigure $c 1 -weight 1
    set row 0
    foreach {name text var width handler} {
        theme  "谱面" theme_var            8  numbra::on_page_setting_changed
        pg     "页面" page_var             8  numbra::on_page_setting_changed
        mode   "版式" page_mode_var        8  numbra::on_page_setting_changed
        dens   "密度" density_var          8  numbra::on_density_selected
        annot  "类型" annotation_mode_var 10  numbra::on_annotation_mode_selected
        kind   "琴型" harmonica_kind_var  10  numbra::on_page_setting_changed
    } {
        numbra::field_label $c l_$name $text $row 0
        ttk::combobox $c.$name -textvariable $var -state readonly -width $width -style Side.TCombobox
        grid $c.$name -row $row -column 1 -sticky ew -pady 1
        bind $c.$name <<ComboboxSelected>> $handler
        incr row
    }

    # 当前音
    set c $s.note
    ttk::labelframe $c -text "当前音" -style Card.TLabelframe -padding {9 8 9 9}
    grid $c -row 2 -column 0 -sticky ew
    grid columnconfigure $c 1 -weight 1
    set row 0
    foreach {key text} {degree "音级" octave "八度" duration "时值" sharp "#" lyric "歌词"} {
        ttk::label $c.t_$key -text $text -style SidebarMuted.TLabel
        ttk::label $c.v_$key -textvariable ::inspector($key) -style SidebarSub.TLabel
        grid $c.t_$key -row $row -column 0 -sticky w -padx {0 7} -pady 2
        grid $c.v_$key -row $row -column 1 -sticky w -pady 2
        incr row
    }
    # Beside the rows, one above the other: four in a row do not fit the sidebar's width,
    # and under the rows they would not fit the window's minimum height.
    ttk::frame $c.durs -style Sidebar.TFrame
    grid $c.durs -row 0 -column 2 -rowspan $row -sticky ne -padx {6 0}
    set i 0
    foreach {text u d p} {"四分" 0 0 0 "八分" 1 0 0 "十六" 2 0 0 "附点八" 1 1 0} {
        ttk::button $c.durs.b$i -text $text -style Tool.TButton -width -5 \
            -command [list numbra::set_note_duration $u $d $p]
        pack $c.durs.b$i -side top -fill x -pady {0 3}
        incr i
    }
}

proc numbra::build_editor {score_body} {
    set e .ws.ed
    ttk::frame $e -style Editor.TFrame -padding {12 12 8 8}
    grid $e -row 0 -column 1 -sticky nsew
    grid columnconfigure $e 0 -weight 1
    grid rowconfigure $e 3 -weight 1
    ttk::label $e.title -text "谱面编辑器" -style EditorTitle.TLabel
    ttk::label $e.sub -text "实时解析 · 错误高亮 · 自动保存" -style Hint.TLabel
    grid $e.title -row 0 -column 0 -sticky w
    grid $e.sub -row 1 -column 0 -sticky w -pady {0 8}
    ttk::frame $e.tabs -style Editor.TFrame
    grid $e.tabs -row 2 -column 0 -sticky ew -pady {0 6}
    bind $e.tabs <Configure> numbra::fit_tabs

    set a $e.area
    ttk::frame $a -style Editor.TFrame
    grid $a -row 3 -column 0 -sticky nsew
    grid columnconfigure $a 1 -weight 1
    grid rowconfigure $a 0 -weight 1
    canvas $a.ln -width 42 -background $::UI(editor) -highlightthickness 0 -borderwidth 0
    text $a.text -wrap none -undo 1 -width 1 -height 1 -font NumbraScore -background $::UI(editor) \
        -foreground $::UI(ink) -insertbackground $::UI(accent) \
        -selectbackground $::UI(accent_bg) -selectforeground $::UI(ink) \
        -relief flat -borderwidth 0 -highlightthickness 1 \
        -highlightbackground $::UI(line) -highlightcolor $::UI(accent) \
        -padx 12 -pady 10 -spacing1 2 \
        -yscrollcommand numbra::on_score_yscroll -xscrollcommand [list $a.xs set]
    ttk::scrollbar $a.ys -orient vertical -command [list $a.text yview]
    ttk::scrollbar $a.xs -orient horizontal -command [list $a.text xview]
    grid $a.ln -row 0 -column 0 -sticky ns
    grid $a.text -row 0 -column 1 -sticky nsew
    grid $a.ys -row 0 -column 2 -sticky ns
    grid $a.xs -row 1 -column 1 -sticky ew
    $a.text tag configure error -foreground $::UI(danger) -underline 1 -background $::UI(danger_bg)
    $a.text tag configure current_line -background $::UI(current_line)
    $a.text insert 1.0 $score_body
    $a.text edit modified 0
    $a.text edit reset
    bind $a.text <<Modified>> numbra::on_text_modified
    bind $a.text <KeyRelease> {numbra::update_editor_visuals; numbra::on_text_cursor_moved}
    bind $a.text <ButtonRelease-1> {numbra::update_editor_visuals; numbra::on_text_cursor_moved}
    bind $a.text <Configure> numbra::update_line_numbers

    ttk::label $e.hint -style Hint.TLabel -wraplength 700 -justify left -text \
        "写法：1–7 · 0 休止 · # · ()/\[\] 或 ,/' 八度 · \[Am\] · - 延长 · _ 减时 · . 附点（谱面显示 ·） · ~ 连音 · {} 三连音 · ^ 倚音 · |: :| 反复"
    grid $e.hint -row 4 -column 0 -sticky ew -pady {8 0}
    # Wrap at 700 px, or earlier when the pane is narrower, so no line is cut off.
    bind $e.hint <Configure> {%W configure -wraplength [expr {min(700, max(200, %w - 8))}]}
    ttk::frame $e.insert -style Editor.TFrame
    grid $e.insert -row 5 -column 0 -sticky ew
}

proc numbra::build_preview {} {
    set p .ws.pv
    ttk::frame $p -style Preview.TFrame -padding {8 12 12 8} -width 390
    grid $p -row 0 -column 2 -sticky nsew
    grid propagate $p 0
    grid columnconfigure $p 0 -weight 1
    grid rowconfigure $p 4 -weight 1
    ttk::label $p.title -text "实时预览" -style PreviewTitle.TLabel
    ttk::label $p.sub -text "生成结果会随编辑自动更新" -style PreviewMuted.TLabel
    grid $p.title -row 0 -column 0 -sticky w
    grid $p.sub -row 1 -column 0 -sticky w -pady {0 8}

    ttk::frame $p.zoom -style Preview.TFrame
    grid $p.zoom -row 2 -column 0 -sticky ew -pady {0 4}
    ttk::label $p.zoom.l -text "缩放" -style PreviewMuted.TLabel
    ttk::button $p.zoom.out -text "\u2212" -style Tool.TButton -width 3 -command {numbra::run_command zoom_out}
    ttk::combobox $p.zoom.box -textvariable zoom_var -state readonly -width 9
    ttk::button $p.zoom.in -text "+" -style Tool.TButton -width 3 -command {numbra::run_command zoom_in}
    ttk::button $p.zoom.fit -text "\u26f6" -style Tool.TButton -width 3 -command {numbra::run_command zoom_fit}
    pack $p.zoom.l -side left
    pack $p.zoom.fit -side right -padx {5 0}
    pack $p.zoom.in -side right -padx {3 0}
    pack $p.zoom.box -side right -padx {3 0}
    pack $p.zoom.out -side right
    bind $p.zoom.box <<ComboboxSelected>> numbra::on_zoom_selected

    ttk::frame $p.pages -style Preview.TFrame
    grid $p.pages -row 3 -column 0 -sticky ew -pady {0 6}
    ttk::label $p.pages.l -textvariable _page_label_var -style PreviewMuted.TLabel
    ttk::button $p.pages.next -text "\u203a" -style Tool.TButton -width 3 -command {numbra::step_page 1}
    ttk::button $p.pages.prev -text "\u2039" -style Tool.TButton -width 3 -command {numbra::step_page -1}
    pack $p.pages.l -side left
    pack $p.pages.next -side right
    pack $p.pages.prev -side right -padx {0 3}

    set f $p.frame
    frame $f -background $::UI(preview) -highlightthickness 1 \
        -highlightbackground $::UI(line) -highlightcolor $::UI(line) -borderwidth 0
    grid $f -row 4 -column 0 -sticky nsew
    grid columnconfigure $f 0 -weight 1
    grid rowconfigure $f 0 -weight 1
    canvas $f.c -width 1 -height 1 -background $::UI(preview) -highlightthickness 0 -borderwidth 0 -takefocus 1 \
        -yscrollcommand [list $f.ys set] -xscrollcommand [list $f.xs set]
    ttk::scrollbar $f.ys -orient vertical -command [list $f.c yview]
    ttk::scrollbar $f.xs -orient horizontal -command [list $f.c xview]
    grid $f.c -row 0 -column 0 -sticky nsew
    grid $f.ys -row 0 -column 1 -sticky ns
    grid $f.xs -row 1 -column 0 -sticky ew
    $f.c create rectangle 0 0 0 0 -tags paper -fill $::UI(paper) -outline $::UI(paper_border) -width 1
    image create photo numbra_page
    $f.c create image 0 0 -anchor nw -tags score -image numbra_page

    # The play bar is built now and shown by segment playback.
    set b $f.play
    ttk::frame $b -style Editor.TFrame
    ttk::button $b.toggle -text "\u25b6" -width 3 -command numbra::on_play_toggle
    ttk::button $b.stop -text "\u25a0" -width 3 -command numbra::on_play_stop
    ttk::scale $b.scale -orient horizontal -variable _play_pos_var -from 0 -to 1
    ttk::label $b.time -textvariable _play_time_var -style Status.TLabel
    ttk::label $b.info -style Status.TLabel
    # The info under the controls, across the bar: beside them a narrow preview left it a
    # few characters ("源 0:00–0…").
    grid $b.toggle -row 0 -column 0
    grid $b.stop -row 0 -column 1 -padx {3 6}
    grid $b.scale -row 0 -column 2 -sticky ew
    grid $b.time -row 0 -column 3 -padx {6 0}
    grid $b.info -row 1 -column 0 -columnspan 4 -sticky w -padx {2 0} -pady {2 0}
    grid columnconfigure $b 2 -weight 1
    trace add variable ::_play_info_var write numbra::fit_play_info
    bind $b <Configure> numbra::fit_play_info
}

# A dialog's size, minimum and place over the window, clamped to the screen's work area
# and the window manager's frame by the window when it offers that.
proc numbra::dialog_size {w width height min_w min_h} {
    if {[info commands ::numbra::fit_toplevel] ne ""} {
        numbra::fit_toplevel $w $width $height $min_w $min_h
    } else {
        wm geometry $w ${width}x$height
        wm minsize $w $min_w $min_h
    }
}

# A new dialog takes the keys: without a window manager, or under one whose focus follows
# the pointer, they stay with the window under the pointer, where its Escape does nothing or
# closes the wrong dialog.
proc numbra::take_keys {w} {
    catch {focus -force $w}
}

# Runs a command that opens a modal dialog (Tk's file dialogs) that takes the keys typed
# while it opens too. The dialog asks for the focus for its entry before the entry is
# mapped, and Tk moves the focus there only once the entry shows: keys read before, those
# typed at once after the shortcut, go to the widget that had the focus, where they were
# lost or edited the score. Until the dialog has the focus they are kept from that widget
# (no shortcut or edit of the window acts on them), then given to the dialog in their order.
proc numbra::with_type_ahead {args} {
    variable type_ahead
    if {[info exists type_ahead]} {
        return [uplevel #0 $args]
    }
    set from [focus]
    if {$from eq ""} {
        return [uplevel #0 $args]
    }
    set type_ahead [dict create from $from top [winfo toplevel $from] keys {} timer {}]
    bind NumbraTypeAhead <KeyPress> {numbra::type_ahead_keep KeyPress %k %s; break}
    bind NumbraTypeAhead <KeyRelease> {numbra::type_ahead_keep KeyRelease %k %s; break}
    bind NumbraTypeAhead <FocusOut> {numbra::type_ahead_give}
    bindtags $from [linsert [bindtags $from] 0 NumbraTypeAhead]
    numbra::type_ahead_poll
    try {
        return [uplevel #0 $args]
    } finally {
        numbra::type_ahead_end
    }
}

proc numbra::type_ahead_keep {type code state} {
    variable type_ahead
    if {[info exists type_ahead]} {
        dict lappend type_ahead keys [list $type $code $state]
    }
}

# Looked at every few ms too: a window manager may give the focus to the dialog's toplevel
# first, from which its entry takes it with no focus event of the widget that had it.
proc numbra::type_ahead_poll {} {
    variable type_ahead
    if {![info exists type_ahead]} return
    if {[numbra::type_ahead_give]} return
    dict set type_ahead timer [after 10 numbra::type_ahead_poll]
}

# Once a widget of the dialog (the one holding the grab) has the focus, the kept keys go to
# it; those read later reach it themselves.
proc numbra::type_ahead_give {} {
    variable type_ahead
    if {![info exists type_ahead]} {return 1}
    set to [focus]
    set dialog [grab current]
    if {$to eq "" || $dialog eq "" || $to eq $dialog || [winfo toplevel $to] ne $dialog
        || $dialog eq [dict get $type_ahead top]} {return 0}
    set keys [dict get $type_ahead keys]
    numbra::type_ahead_end
    foreach key $keys {
        lassign $key type code state
        if {![winfo exists $to]} break
        event generate $to <$type> -keycode $code -state $state
    }
    return 1
}

proc numbra::type_ahead_end {} {
    variable type_ahead
    if {![info exists type_ahead]} return
    after cancel [dict get $type_ahead timer]
    set from [dict get $type_ahead from]
    if {$from ne "" && [winfo exists $from]} {
        bindtags $from [lsearch -all -inline -not -exact [bindtags $from] NumbraTypeAhead]
    }
    unset type_ahead
}

# The settings window: theme cards that share one variable.
proc numbra::build_settings {w themes current} {
    toplevel $w -background $::UI(bg)
    wm title $w "设置"
    wm transient $w .
    wm resizable $w 0 0
    numbra::dialog_size $w 420 470 420 470
    set f $w.body
    ttk::frame $f -style Workspace.TFrame -padding {18 16}
    pack $f -fill both -expand 1
    ttk::label $f.head -text "界面主题" -style EditorTitle.TLabel
    ttk::label $f.note -style Muted.TLabel -wraplength 360 -justify left \
        -text "只影响Vellastro外壳配色，与右侧谱面 white / black 无关。"
    pack $f.head -anchor w
    pack $f.note -anchor w -fill x -pady {2 10}
    set ::numbra_settings_theme $current
    set i 0
    foreach {id name desc bg line accent ink} $themes {
        set c $f.card$i
        ttk::frame $c -style Sidebar.TFrame -padding {12 10}
        pack $c -fill x -pady {0 8}
        ttk::radiobutton $c.pick -text $name -value $id -variable ::numbra_settings_theme \
            -style TCheckbutton -command [list numbra::set_ui_theme $id]
        frame $c.swatch -width 72 -height 22 -background $bg -highlightthickness 1 \
            -highlightbackground $line -highlightcolor $line -borderwidth 0
        pack propagate $c.swatch 0
        frame $c.swatch.a -width 18 -height 22 -background $accent
        frame $c.swatch.i -width 18 -height 22 -background $ink
        pack $c.swatch.a -side left
        pack $c.swatch.i -side right
        ttk::label $c.desc -text $desc -style SidebarMuted.TLabel -wraplength 340 -justify left
        grid $c.pick -row 0 -column 0 -sticky w
        grid $c.swatch -row 0 -column 1 -sticky e
        grid $c.desc -row 1 -column 0 -columnspan 2 -sticky w -pady {4 0}
        grid columnconfigure $c 0 -weight 1
        incr i
    }
    ttk::label $f.more -style Muted.TLabel -wraplength 380 -justify left -text \
        "谱面配色 / 页面比例 / 排版密度 / 口琴 / 预览缩放 与这里的界面主题一样，都会记在 settings.json，下次启动按上次的样子打开。"
    pack $f.more -anchor w -fill x -pady {2 10}
    ttk::frame $f.buttons -style Workspace.TFrame
    pack $f.buttons -fill x -side bottom
    ttk::button $f.buttons.close -text "关闭" -command [list numbra::close_settings]
    pack $f.buttons.close -side right
    wm protocol $w WM_DELETE_WINDOW numbra::close_settings
    bind $w <Escape> numbra::close_settings
    numbra::take_keys $w
}
