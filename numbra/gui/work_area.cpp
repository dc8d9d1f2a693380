#include "numbra/gui/work_area.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <tcl.h>
#include <tk.h>

namespace numbra::gui {

WorkArea screen_work_area(Tcl_Interp* interp) {
  const Tk_Window main = Tk_MainWindow(interp);
  Display* display = Tk_Display(main);
  WorkArea area{0, 0, WidthOfScreen(Tk_Screen(main)), HeightOfScreen(Tk_Screen(main))};
  const Atom prop = XInternAtom(display, "_NET_WORKAREA", True);
  if (prop == None) return area;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The first desktop's rectangle: x, y, width, height.
  if (XGetWindowProperty(display, RootWindow(display, Tk_ScreenNumber(main)), prop, 0, 4, False, XA_CARDINAL,
                         &type, &format, &count, &after, &data) == Success &&
      type == XA_CARDINAL && format == 32 && count >= 4) {
    const long* v = reinterpret_cast<const long*>(data);
    if (v[2] > 0 && v[3] > 0) area = {int(v[0]), int(v[1]), int(v[2]), int(v[3])};
  }
  if (data) XFree(data);
  return area;
}

}  // namespace numbra::gui
