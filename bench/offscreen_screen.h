#pragma once
// The offscreen platform with a desktop-sized screen for the Qt benchmarks: its default
// screen is 800 x 600, to which the window would fit itself, below the size it opens at on
// a desktop. Call before the application exists; a platform already chosen stays.
#include <cstdlib>
#include <fstream>
#include <string>

namespace bench {

inline void use_offscreen_desktop(const std::string& folder) {
  const std::string screen = folder + "/offscreen-screen.json";
  std::ofstream(screen) << R"({"screens": [{"name": "desktop", "x": 0, "y": 0, "width": 1920, "height": 1080,)"
                           R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
  setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + screen).c_str(), 0);
}

}  // namespace bench
