// Start-up of the Qt window: from process start to the main window's first painted frame,
// on the offscreen platform, and the peak memory of the process by then. The program runs
// itself several times (each a fresh process) and prints every run and the median.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QTimer>

#include "numbra/ui_qt/bootstrap.h"

extern char** environ;

namespace {

// Milliseconds since the process started: boot time now minus the process's start time
// (the kernel counts the latter in clock ticks, so the figure is good to about 10 ms).
double ms_since_process_start() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) start_ticks = std::stoull(field);
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  const double now_ms = now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
  return now_ms - start_ticks * 1000.0 / sysconf(_SC_CLK_TCK);
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Milliseconds from process start at main's entry, with the application, with the window shown.
double g_main = 0, g_app = 0, g_shown = 0;

class FirstPaint : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !seen_) {
      seen_ = true;
      // Runs once the paint event has been handled and the frame flushed.
      QTimer::singleShot(0, [] {
        std::printf("%.1f %ld %.1f %.1f %.1f\n", ms_since_process_start(), peak_rss_kib(), g_main, g_app, g_shown);
        std::fflush(stdout);
        QCoreApplication::exit(0);
      });
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  bool seen_ = false;
};

int run_once() {
  // The same order as the program's own start: rounding policy before the application.
  QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
  int argc = 1;
  char name[] = "qt_startup";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  g_app = ms_since_process_start();
  FirstPaint probe;
  app.installEventFilter(&probe);
  // With an application already there the start function shows the window and returns.
  if (numbra::ui_qt::run_gui_qt("studio") != 0) return 1;
  g_shown = ms_since_process_start();
  return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--once") == 0) {
    g_main = ms_since_process_start();
    return run_once();
  }

  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  char tmpl[] = "/tmp/numbra-bench-XXXXXX";
  const std::string user_dir = mkdtemp(tmpl);
  setenv("NUMBRA_USER_DIR", user_dir.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);

  std::vector<double> times;
  std::vector<long> peaks;
  for (int i = 0; i < runs; ++i) {
    int out[2];
    if (pipe(out) != 0) return 1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    char once[] = "--once";
    char* child_argv[] = {argv[0], once, nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, child_argv, environ) != 0) return 1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    std::string reply;
    char buf[256];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) reply.append(buf, n);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    double ms = 0, at_main = 0, at_app = 0, at_shown = 0;
    long kib = 0;
    if (std::sscanf(reply.c_str(), "%lf %ld %lf %lf %lf", &ms, &kib, &at_main, &at_app, &at_shown) != 5) {
      std::fprintf(stderr, "run %d gave no figure\n", i + 1);
      return 1;
    }
    times.push_back(ms);
    peaks.push_back(kib);
    std::printf("qt start-up run %d: %7.1f ms to first frame (main %.0f, application %.0f, window shown %.0f), "
                "peak memory %6.1f MiB\n",
                i + 1, ms, at_main, at_app, at_shown, kib / 1024.0);
  }
  std::filesystem::remove_all(user_dir);
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  std::printf("qt start-up median of %d: %.1f ms (min %.1f, max %.1f), peak memory up to %.1f MiB\n", runs,
              sorted[sorted.size() / 2], sorted.front(), sorted.back(),
              *std::max_element(peaks.begin(), peaks.end()) / 1024.0);
  return 0;
}
