#include "numbra/gui/work_area.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <tcl.h>
#include <tk.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "numbra/gui/tk_bridge.h"

namespace numbra::gui {

namespace {

// Up to `count` 32-bit items of a window's CARDINAL property.
int cardinals(Display* display, Window window, const char* name, long* out, int count) {
  const Atom prop = XInternAtom(display, name, True);
  if (prop == 0) return 0;
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  int got = 0;
  if (XGetWindowProperty(display, window, prop, 0, count, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
          Success &&
      type == XA_CARDINAL && format == 32) {
    got = static_cast<int>(std::min<unsigned long>(n, count));
    // Xlib hands 32-bit items as longs.
    const long* v = reinterpret_cast<const long*>(data);
    std::copy(v, v + got, out);
  }
  if (data) XFree(data);
  return got;
}

int int_of(Tk& tk, const std::string& script) {
  try {
    return std::stoi(tk.eval(script));
  } catch (const std::exception&) {
    return 0;
  }
}

// Retries while the window is not mapped yet: a window manager that places windows by hand
// maps it when the user has placed it.
constexpr int FIT_TRIES = 40;
constexpr int FIT_RETRY_MS = 100;

void refit(Tk& tk, const std::string& toplevel, int min_w, int min_h, int tries_left, int checks_left) {
  if (int_of(tk, "winfo exists " + toplevel) == 0) return;
  auto again = [&tk, toplevel, min_w, min_h](int tries, int checks, int ms) {
    tk.after(ms, [&tk, toplevel, min_w, min_h, tries, checks] { refit(tk, toplevel, min_w, min_h, tries, checks); });
  };
  if (int_of(tk, "winfo ismapped " + toplevel) == 0) {
    if (tries_left > 0) again(tries_left - 1, checks_left, FIT_RETRY_MS);
    return;
  }
  const WorkArea area = screen_work_area(tk.interp());
  const WorkArea outer = outer_rect(tk.interp(), toplevel);
  const int w = int_of(tk, "winfo width " + toplevel), h = int_of(tk, "winfo height " + toplevel);
  if (outer.width > 0 && w > 1 && h > 1) {
    // What the frame and any menubar add to the toplevel's own area.
    const int extra_w = std::max(0, outer.width - w), extra_h = std::max(0, outer.height - h);
    const int fit_w = std::max(1, std::min(w, area.width - extra_w));
    const int fit_h = std::max(1, std::min(h, area.height - extra_h));
    const int x = std::clamp(outer.x, area.x, std::max(area.x, area.x + area.width - (fit_w + extra_w)));
    const int y = std::clamp(outer.y, area.y, std::max(area.y, area.y + area.height - (fit_h + extra_h)));
    if (fit_w != w || fit_h != h || x != outer.x || y != outer.y) {
      // Tk places the corner it reports, which may lie inside the frame's border.
      int tk_x = outer.x, tk_y = outer.y;
      const std::string geometry = tk.eval("wm geometry " + toplevel);
      if (const std::size_t plus = geometry.find_first_of("+-"); plus != std::string::npos)
        std::sscanf(geometry.c_str() + plus, "%d%d", &tk_x, &tk_y);
      tk.try_eval(fmt::format("wm minsize {0} {1} {2}; wm geometry {0} {3}x{4}+{5}+{6}", toplevel,
                              std::min(min_w, fit_w), std::min(min_h, fit_h), fit_w, fit_h,
                              x + tk_x - outer.x, y + tk_y - outer.y));
    }
  }
  // The window manager may frame it a moment after it is mapped: look once more.
  if (checks_left > 0) again(tries_left, checks_left - 1, 4 * FIT_RETRY_MS);
}

}  // namespace

WorkArea screen_work_area(Tcl_Interp* interp) {
  const Tk_Window main = Tk_MainWindow(interp);
  Display* display = Tk_Display(main);
  WorkArea area{0, 0, WidthOfScreen(Tk_Screen(main)), HeightOfScreen(Tk_Screen(main))};
  long v[4] = {};
  // The first desktop's rectangle: x, y, width, height.
  if (cardinals(display, RootWindow(display, Tk_ScreenNumber(main)), "_NET_WORKAREA", v, 4) == 4 && v[2] > 0 &&
      v[3] > 0)
    area = {int(v[0]), int(v[1]), int(v[2]), int(v[3])};
  return area;
}

WorkArea outer_rect(Tcl_Interp* interp, const std::string& toplevel) {
  const Tk_Window tkwin = Tk_NameToWindow(interp, toplevel.c_str(), Tk_MainWindow(interp));
  if (!tkwin) return {};
  Display* display = Tk_Display(tkwin);
  // The window Tk gives the window manager is the wrapper around the toplevel (and its
  // menubar); a reparenting window manager puts that into a frame whose parent is the root.
  Window window = Tk_WindowId(tkwin), root = 0, parent = 0, wrapper = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  for (int depth = 0; window && depth < 16; ++depth) {
    if (!XQueryTree(display, window, &root, &parent, &children, &n)) return {};
    if (children) XFree(children);
    if (depth == 0) wrapper = parent;
    if (parent == root) break;
    window = parent;
  }
  Window r = 0;
  int x = 0, y = 0;
  unsigned int w = 0, h = 0, border = 0, depth_bits = 0;
  if (!XGetGeometry(display, window, &r, &x, &y, &w, &h, &border, &depth_bits)) return {};
  WorkArea out{x, y, int(w + 2 * border), int(h + 2 * border)};
  long ext[4] = {};  // left, right, top, bottom
  if (window == wrapper && cardinals(display, wrapper, "_NET_FRAME_EXTENTS", ext, 4) == 4)
    out = {out.x - int(ext[0]), out.y - int(ext[2]), out.width + int(ext[0] + ext[1]), out.height + int(ext[2] + ext[3])};
  return out;
}

void fit_toplevel(Tk& tk, const std::string& toplevel, int width, int height, int min_w, int min_h, int menubar_h) {
  const WorkArea area = screen_work_area(tk.interp());
  const int room_h = std::max(area.height - menubar_h, 1);
  const int w = std::min(width, area.width), h = std::min(height, room_h);
  tk.eval(fmt::format("wm minsize {} {} {}", toplevel, std::min(min_w, w), std::min(min_h, h)));
  if (toplevel != "." && int_of(tk, "winfo ismapped .") != 0) {
    // A dialog opens over the middle of the window, as far as the work area lets it, not
    // wherever a window manager (or none) puts a new window.
    const WorkArea main = outer_rect(tk.interp(), ".");
    const int x = std::clamp(main.x + (main.width - w) / 2, area.x, std::max(area.x, area.x + area.width - w));
    const int y = std::clamp(main.y + (main.height - h) / 2, area.y, std::max(area.y, area.y + room_h - h));
    tk.eval(fmt::format("wm geometry {} {}x{}+{}+{}", toplevel, w, h, x, y));
  } else if (w == width && h == height) {
    tk.eval(fmt::format("wm geometry {} {}x{}", toplevel, w, h));
  } else {
    tk.eval(fmt::format("wm geometry {} {}x{}+{}+{}", toplevel, w, h, area.x, area.y));
  }
  tk.after(FIT_RETRY_MS / 2, [&tk, toplevel, min_w, min_h] { refit(tk, toplevel, min_w, min_h, FIT_TRIES, 2); });
}

}  // namespace numbra::gui
