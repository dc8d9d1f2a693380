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
