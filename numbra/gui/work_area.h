#pragma once
// The part of the screen that windows may cover, and the room a window manager's frame
// takes, neither of which Tk reports.
#include <string>

struct Tcl_Interp;

namespace numbra::gui {

class Tk;

struct WorkArea {
  int x = 0, y = 0, width = 0, height = 0;
};

// The window manager's work area of the interpreter's screen, else the whole screen.
WorkArea screen_work_area(Tcl_Interp* interp);

// A mapped toplevel's outer rectangle in root coordinates, with the window manager's frame:
// the frame window it was reparented into, else its own wrapper grown by the frame
// extents the window manager announces (none without one).
WorkArea outer_rect(Tcl_Interp* interp, const std::string& toplevel);

// Opens a toplevel at width x height (its own area, below any menubar of `menubar_h`) and
// at least min_w x min_h, each clamped to the work area, never larger, a dialog over the
// middle of the shown window; once the window manager has framed it, shrinks and moves it
// so that the frame stays on the work area too.
void fit_toplevel(Tk& tk, const std::string& toplevel, int width, int height, int min_w, int min_h,
                  int menubar_h = 0);

}  // namespace numbra::gui
