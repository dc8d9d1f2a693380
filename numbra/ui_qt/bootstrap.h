#pragma once
// The Qt window's start function.
#include <string>
#include <string_view>

namespace numbra::ui_qt {

// Sets up folders, the application object and the theme, shows the main window and runs
// the event loop. Returns the process exit code: the loop's result, 0 when an application
// object already existed (no loop is run), 1 after a crash report.
int run_gui_qt(std::string_view theme_id = "studio");

// Loads Qt's own Chinese texts (standard buttons, file dialogs) into the application, so
// the toolkit speaks the program's one language whatever the locale; false when Qt's
// translation files are not installed.
bool install_chinese_translations();

// assets/numbra.ico beside the program's data files, or "" when it is not there.
std::string window_icon_path();

}  // namespace numbra::ui_qt
