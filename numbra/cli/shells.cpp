// Shell loading: which desktop shell runs, found and started from its shared library.
#include <dlfcn.h>

#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "numbra/cli/cli.h"
#include "numbra/config/config.h"
#include "numbra/support/files.h"
#include "numbra/support/text.h"

namespace fs = std::filesystem;

namespace numbra::cli {

namespace {

fs::path shell_library(std::string_view name) { return files::program_folder() / fmt::format("lib{}.so", name); }

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Looks for a shared library by file name in the library search folders, without loading it.
bool system_library_present(std::string_view file) {
  std::vector<std::string> dirs;
  if (const char* extra = std::getenv("LD_LIBRARY_PATH"))
    for (const std::string& d : text::split(extra, ":"))
      if (!d.empty()) dirs.push_back(d);
  for (const char* d : {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib",
                        "/usr/local/lib"})
    dirs.emplace_back(d);
  for (const std::string& d : dirs)
    if (file_exists(fs::path(d) / file)) return true;
  return false;
}

struct ShellEntry {
  const char* library;  // shared library beside the program
  const char* symbol;   // extern "C" int symbol(void)
  const char* hint;     // what to install when it cannot be loaded
};

constexpr ShellEntry QT_SHELL{"numbra_qt", "numbra_run_gui_qt",
                              "错误：Qt 界面启动不了（{}）。\n装一下：sudo apt install qt6-base-dev libqt6widgets6"
                              "（或改用旧版界面：--ui tk）"};
constexpr ShellEntry TK_SHELL{"numbra_tk", "numbra_run_gui",
                              "错误：Tk 界面启动不了（{}）。\n装一下：sudo apt install tcl8.6 tk8.6 tkdnd"};

int run_shell(const ShellEntry& shell) {
  bootstrap();
  const fs::path lib = shell_library(shell.library);
  std::string reason;
  if (!file_exists(lib)) {
    reason = "没有 " + lib.string();
  } else if (void* handle = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    // Every function bound now: a toolkit older than the one built against fails here with
    // the install hint, not mid-session at its first call with the user's work unsaved.
    if (auto start = reinterpret_cast<int (*)()>(::dlsym(handle, shell.symbol))) return start();
    reason = fmt::format("{} 里没有 {}", lib.string(), shell.symbol);
  } else {
    const char* e = ::dlerror();
    reason = e ? e : lib.string();
  }
  std::cerr << fmt::format(fmt::runtime(shell.hint), reason) << std::endl;
  return 2;
}

}  // namespace

bool qt_shell_installed() {
  return file_exists(shell_library(QT_SHELL.library)) && system_library_present("libQt6Widgets.so.6");
}

std::string resolve_ui_backend(const std::optional<std::string>& explicit_choice) {
  std::string choice;
  if (explicit_choice) {
    choice = *explicit_choice;
  } else if (const char* env = std::getenv("NUMBRA_UI")) {
    choice = env;
  }
  choice = text::lower_ascii(text::strip(choice));
  if (choice == "qt" || choice == "tk") return choice;
  return qt_shell_installed() ? "qt" : "tk";
}

int launch_gui(const std::optional<std::string>& ui) {
  return resolve_ui_backend(ui) == "qt" ? run_shell(QT_SHELL) : run_shell(TK_SHELL);
}

}  // namespace numbra::cli
