#pragma once
// The Tk window on a virtual display for the window tests. Message boxes, the save and open
// dialogs and the file manager are recording procedures that answer from a list.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "numbra/gui/app.h"
#include "numbra/gui/app_probe.h"
#include "numbra/gui/audio_line.h"
#include "numbra/gui/note_edits.h"
#include "numbra/gui/segment_bar.h"
#include "tests/fixtures/test_support.h"

namespace tk_window {

inline constexpr const char* RECORDERS = R"TCL(
set ::asked {}
set ::answers {}
set ::save_answers {}
set ::save_asked {}
set ::open_answers {}
set ::opened {}
proc tk_messageBox {args} {
    lappend ::asked $args
    if {![llength $::answers]} { return ok }
    set a [lindex $::answers 0]
    set ::answers [lrange $::answers 1 end]
    return $a
}
proc tk_getSaveFile {args} {
    lappend ::save_asked $args
    set a [lindex $::save_answers 0]
    set ::save_answers [lrange $::save_answers 1 end]
    return $a
}
proc tk_getOpenFile {args} {
    set a [lindex $::open_answers 0]
    set ::open_answers [lrange $::open_answers 1 end]
    return $a
}
proc numbra::open_in_file_manager {path} { lappend ::opened $path }
)TCL";

// What of a window's texts does not read whole: a mapped label, button or check button whose
// text is wider than the room its widget gives it (a width in characters counts as that many
// zeros of its font) or that got less than the room it asked for, a read-only box with a
// choice wider than its text area, and any widget that reaches past its parent's edges.
inline constexpr const char* CUT_TEXTS = R"TCL(
proc text_font {c} {
    if {![catch {$c cget -font} f] && $f ne ""} { return $f }
    set style [expr {[catch {$c cget -style} s] || $s eq "" ? [winfo class $c] : $s}]
    set f [ttk::style lookup $style -font]
    return [expr {$f eq "" ? "TkDefaultFont" : $f}]
}
proc cut_texts {w} {
    set out {}
    foreach c [winfo children $w] {
        if {[winfo toplevel $c] ne [winfo toplevel $w] || ![winfo ismapped $c]} continue
        set cls [winfo class $c]
        set size "[winfo width $c]x[winfo height $c]"
        if {[winfo width $c] < [winfo reqwidth $c] || [winfo height $c] < [winfo reqheight $c]} {
            if {$cls ni {Frame TFrame Canvas Text TEntry Entry}} {
                lappend out "$c is $size of [winfo reqwidth $c]x[winfo reqheight $c]"
            }
        }
        if {$cls in {Label Button TLabel TButton TCheckbutton} && ![catch {$c cget -text} t] && $t ne ""
                && [string first "\n" $t] < 0 && ([catch {$c cget -wraplength} wl] || $wl in {0 ""})} {
            set f [text_font $c]
            set need [font measure $f $t]
            set room [winfo width $c]
            if {![catch {$c cget -width} chars] && [string is integer -strict $chars] && $chars > 0} {
                set room [expr {min($room, $chars * [font measure $f 0])}]
            }
            if {$need > $room} { lappend out "$c: \"$t\" needs $need px of $room" }
        }
        if {$cls eq "TCombobox"} {
            set f [text_font $c]
            # Its text area: the width it asked for in zeros, plus or minus what the
            # layout gave or took.
            set room [expr {[$c cget -width] * [font measure $f 0] + [winfo width $c] - [winfo reqwidth $c]}]
            foreach v [$c cget -values] {
                if {[font measure $f $v] > $room} { lappend out "$c: \"$v\" needs [font measure $f $v] px of $room" }
            }
        }
        set right [expr {[winfo rootx $c] + [winfo width $c]}]
        set bottom [expr {[winfo rooty $c] + [winfo height $c]}]
        if {$right > [winfo rootx $w] + [winfo width $w] || $bottom > [winfo rooty $w] + [winfo height $w]} {
            lappend out "$c ($size at [winfo x $c],[winfo y $c]) reaches past $w ([winfo width $w]x[winfo height $w])"
        }
        if {$cls ni {Canvas Text}} { lappend out {*}[cut_texts $c] }
    }
    return $out
}
)TCL";

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A temporary user folder (`user_sub` inside the temporary folder when given) and the window.
class Fixture : public ::testing::Test {
 protected:
  explicit Fixture(const std::string& user_sub = {})
      : user_dir{"NUMBRA_USER_DIR", (user_sub.empty() ? dir.path() : dir.path() / user_sub).string()} {}
  // The window goes before the user folder setting is restored.
  void TearDown() override { app.reset(); }

  test_support::TempDir dir;
  test_support::ScopedEnv user_dir;
  std::unique_ptr<numbra::gui::NumbraApp> app;

  // Builds the window and lets its deferred start-up step run.
  void open(bool run_startup = true) {
    app = std::make_unique<numbra::gui::NumbraApp>();
    eval(RECORDERS);
    eval(CUT_TEXTS);
    if (run_startup) eval("after 200; update");
  }
  std::string eval(const std::string& script) { return app->tk().eval(script); }
  // The frame calls the window keeps private.
  numbra::gui::NumbraAppProbe probe() { return {*app}; }
  // Runs the event loop until the debounce's refresh, drawn on the worker, has landed.
  void wait_for_refresh() {
    while (probe().refresh_pending()) eval("after 2; update");
  }
  std::string var(const std::string& name) { return app->tk().get_var(name); }
  void answer(const std::string& answers) { eval("set ::answers {" + answers + "}"); }
  int asked_count() { return std::stoi(eval("llength $::asked")); }
  std::string last_asked(const std::string& option) { return eval("dict get [lindex $::asked end] " + option); }
};

}  // namespace tk_window
