// The first keys a user types into the Tk window reach the score, typed the moment it shows
// or right after the first click into its editor, sent through the X server as a keyboard's
// would be. The window is typed into before its event loop has run once, as a window still
// busy with its first moments on a loaded machine is.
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
  Window wrapper() {
    const Tk_Window main = Tk_MainWindow(app->tk().interp());
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    XQueryTree(Tk_Display(main), Tk_WindowId(main), &root, &parent, &children, &n);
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

}  // namespace
