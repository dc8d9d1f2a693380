// Start-up of both windows seen from outside, as a user sees it: the program is launched on
// the X display (run under xvfb-run, screen 1280x800) and the screen is read until it stops
// changing, which the preview's paint ends; beside each, a bare window of its toolkit (a Qt
// main window with one label, a program linked to Qt alone; wish with one label) launched
// and timed the same way, in the same run. Changes of a few pixels (the editor's blinking cursor) do not count. Prints every
// run and the medians, and the window's own part: its time less the wait it makes on purpose
// (the Qt preview's debounce, the Tk start-up step's deferral).
//   bench_window_launch [runs] [qt|tk|both]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/startup_runs.h"
#include "numbra/app/preview.h"
#include "numbra/gui/app.h"

// Last: Xlib's macros would rename what the headers above declare.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr long SMALL_CHANGE_PX = 400;   // a cursor's blink, a caret
constexpr double QUIET_MS = 1500;       // no change this long: painted
constexpr double LIMIT_MS = 15000;

struct Shot {
  double first = 0;  // the first change of the screen
  double last = 0;   // the last change before it stayed quiet
};

// Pixels that differ between two frames of the same size.
long changed_pixels(const XImage* a, const XImage* b) {
  if (std::memcmp(a->data, b->data, static_cast<std::size_t>(a->bytes_per_line) * a->height) == 0) return 0;
  long n = 0;
  for (int y = 0; y < a->height; ++y) {
    const auto* ra = reinterpret_cast<const uint32_t*>(a->data + y * a->bytes_per_line);
    const auto* rb = reinterpret_cast<const uint32_t*>(b->data + y * b->bytes_per_line);
    for (int x = 0; x < a->width; ++x) n += (ra[x] & 0xffffff) != (rb[x] & 0xffffff);
  }
  return n;
}

std::optional<Shot> launch_and_watch(Display* dpy, std::vector<std::string> args, const std::string& user_dir) {
  const Window root = DefaultRootWindow(dpy);
  XWindowAttributes ra{};
  XGetWindowAttributes(dpy, root, &ra);
  XImage* before = XGetImage(dpy, root, 0, 0, ra.width, ra.height, AllPlanes, ZPixmap);
  if (!before) return std::nullopt;

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "NUMBRA_USER_DIR=", 16) != 0) env_text.emplace_back(*e);
  env_text.push_back("NUMBRA_USER_DIR=" + user_dir);
  std::vector<char*> envp, argv;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const Clock::time_point t0 = Clock::now();
  const int spawned = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) {
    XDestroyImage(before);
    return std::nullopt;
  }
  auto ms = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); };
  Shot shot;
  XImage* prev = before;
  for (double now = ms(); now < LIMIT_MS; now = ms()) {
    XImage* frame = XGetImage(dpy, root, 0, 0, ra.width, ra.height, AllPlanes, ZPixmap);
    if (!frame) break;
    if (changed_pixels(prev, frame) > SMALL_CHANGE_PX) {
      if (shot.first == 0) shot.first = now;
      shot.last = now;
      XDestroyImage(prev);
      prev = frame;
    } else {
      XDestroyImage(frame);
      if (shot.first > 0 && now - shot.last > QUIET_MS) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  XDestroyImage(prev);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  // The next launch starts from the same empty screen.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (shot.first == 0) return std::nullopt;
  return shot;
}

struct Pair {
  const char* name;
  std::vector<std::string> window, bare;
  double own_wait_ms;  // what the window waits on purpose before its preview
  std::vector<double> w_first, w_last, b_last;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string which = argc > 2 ? argv[2] : "both";
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "no X display (run under xvfb-run -s \"-screen 0 1280x800x24\")\n");
    return 1;
  }
  const fs::path self = fs::canonical("/proc/self/exe");
  const fs::path program = self.parent_path().parent_path() / "make_numbra";
  char tmpl[] = "/tmp/numbra-launch-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  const std::string wish_script = root + "/bare.tcl";
  std::ofstream(wish_script) << "wm title . Vellastro; wm geometry . 1280x800; pack [label .l -text Vellastro] -expand 1\n";

  std::vector<Pair> pairs;
  if (which != "tk")
    pairs.push_back({"qt", {program.string(), "--gui", "--ui", "qt"}, {(self.parent_path() / "bench_bare_qt_window").string()},
                     double(numbra::app::DEBOUNCE_MS), {}, {}, {}});
  if (which != "qt")
    pairs.push_back({"tk", {program.string(), "--gui", "--ui", "tk"}, {"/usr/bin/wish", wish_script},
                     double(numbra::gui::STARTUP_DELAY_MS), {}, {}, {}});

  int fresh = 0;
  auto user_dir = [&] {
    const std::string d = root + "/u" + std::to_string(++fresh);
    fs::create_directories(d);
    return d;
  };
  for (Pair& p : pairs) {
    // The first launch of a series reads the libraries from disk: not counted.
    launch_and_watch(dpy, p.window, user_dir());
    launch_and_watch(dpy, p.bare, user_dir());
    for (int i = 0; i < runs; ++i) {
      const std::optional<Shot> w = launch_and_watch(dpy, p.window, user_dir());
      const std::optional<Shot> b = launch_and_watch(dpy, p.bare, user_dir());
      if (!w || !b) {
        std::fprintf(stderr, "%s run %d: the screen did not change\n", p.name, i + 1);
        return 1;
      }
      p.w_first.push_back(w->first);
      p.w_last.push_back(w->last);
      p.b_last.push_back(b->last);
      std::printf("%s launch run %d: first frame %6.1f ms, preview painted %6.1f ms; bare window painted %6.1f ms\n",
                  p.name, i + 1, w->first, w->last, b->last);
      std::fflush(stdout);
    }
    const double painted = bench::median(p.w_last), bare = bench::median(p.b_last);
    std::printf("%s launch median of %d: first frame %.1f ms, preview painted %.1f ms (%.2fx bare), bare %.1f ms; "
                "the window's own part %.1f ms (less its %.0f ms wait): %.2fx bare\n",
                p.name, runs, bench::median(p.w_first), painted, painted / bare, bare, painted - p.own_wait_ms,
                p.own_wait_ms, (painted - p.own_wait_ms) / bare);
  }
  XCloseDisplay(dpy);
  fs::remove_all(root);
  return 0;
}
