#pragma once
// The part of the screen that windows may cover, which Tk does not report.
struct Tcl_Interp;

namespace numbra::gui {

struct WorkArea {
  int x = 0, y = 0, width = 0, height = 0;
};

// The window manager's work area of the interpreter's screen, else the whole screen.
WorkArea screen_work_area(Tcl_Interp* interp);

}  // namespace numbra::gui
