// The first keys a user types into the Tk window reach the score, typed the moment it shows
// or right after the first click into its editor, and Return pressed the moment the restore
// question shows answers it; sent through the X server as a keyboard's would be. The window
// is typed into before its event loop has run once, as a window still busy with its first
// moments on a loaded machine is.
#include <gtest/gtest.h>

#include <string>

#include "tests/gui/tk_window_fixture.h"

// Last: Xlib's macros (None, Status) would rename what the headers above declare.
#include <tk.h>

#include "tests/fixtures/x_screen.h"

namespace {

class TkFirstKeys : public tk_window::Fixture {
 protected:
  // The window a window manager (or, without one, the server) deals with: the toplevel's
  // wrapper, which holds it and its menubar.
  Window wrapper(const std::string& toplevel = ".") {
    const Tk_Window main = Tk_MainWindow(app->tk().interp());
    const Tk_Window w = Tk_NameToWindow(app->tk().interp(), toplevel.c_str(), main);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (w) XQueryTree(Tk_Display(main), Tk_WindowId(w), &root, &parent, &children, &n);
    if (children) XFree(children);
    return parent;
  }
  x_screen::Screen screen;
};

TEST_F(TkFirstKeys, KeysTypedAsTheWindowShowsReachTheScore) {
  if (!screen.ok()) GTEST_SKIP() << "no X server with the test extension";
  struct Case {
    const char* what;
    bool click;
  } const cases[] = {{"typed at once, the keys given to the window", false},
                     {"typed right after a click into the editor", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open(/*run_startup=*/false);
    const Window w = wrapper();
    if (c.click)
      screen.click(w, 0.35, 0.5);
    else
      screen.focus(w);
    screen.type("7531");
    // The loop takes what the server queued for it, start-up step and all.
    for (int i = 0; i < 100 && app->body_text().find("7531") == std::string::npos; ++i) eval("after 20; update");
    EXPECT_NE(app->body_text().find("7531"), std::string::npos)
        << app->body_text() << "\nthe keys are with " << eval("focus");
    app.reset();
  }
}

// The toolkit's own box, not the recorder; Return the moment the box is mapped, from the
// binding of its Map event, which the loop takes before the idle work that puts the box's
// buttons on screen. Unanswered, the box says No after a while.
constexpr const char* PRESS_RETURN_ON_THE_BOX = R"TCL(
proc tk_messageBox {args} { ::tk::MessageBox {*}$args }
set ::buttons_shown {}
bind Dialog <Map> {
    if {"%W" eq ".__tk__messagebox" && $::buttons_shown eq ""} {
        set ::buttons_shown [winfo ismapped %W.yes]
        test::press_return
        after 5000 {if {[winfo exists .__tk__messagebox]} {set ::tk::Priv(button) no}}
    }
}
)TCL";

TEST_F(TkFirstKeys, ReturnPressedAsTheRestoreQuestionShowsAnswersIt) {
  if (!screen.ok()) GTEST_SKIP() << "no X server with the test extension";
  tk_window::write_file(dir.path() / "autosave" / "draft.json",
                        R"({"version": 4, "saved_at": "2026-12-16 09:00:00", "active_index": 0, "documents": [)"
                        R"({"title": "t", "key": "", "time_signature": "", "bpm": null, "body": "3 3 3 3\n",)"
                        R"( "source_file": null, "dirty": true}]})");
  open(/*run_startup=*/false);
  app->tk().command("test::press_return", [this] {
    screen.focus(wrapper(".__tk__messagebox"));
    screen.key(XK_Return);
  });
  eval(PRESS_RETURN_ON_THE_BOX);
  // The start-up step asks; the box's wait runs the loop until it is answered.
  for (int i = 0; i < 100 && var("::buttons_shown").empty(); ++i) eval("after 20; update");
  ASSERT_EQ(var("::buttons_shown"), "0") << "the box's buttons were on screen before Return: nothing to see";
  eval("update");
  EXPECT_EQ(eval("winfo exists .__tk__messagebox"), "0");
  EXPECT_EQ(app->body_text(), "3 3 3 3\n") << "Return did not restore the draft";
}

}  // namespace
