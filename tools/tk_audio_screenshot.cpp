// Saves the Tk window's audio line as PNGs, to look at it the way a user sees it:
//   tk_audio_screenshot <recording> <out-dir> [ui-theme]
// Run under Xvfb (xvfb-run -a -s "-screen 0 1600x1000x24"). It analyses the recording,
// drafts it with the engine the settings name (NUMBRA_KEYVANE_ENGINE picks the keyvane one),
// inserts the draft and plays it; analysis.png, analysis-span.png, draft.png and playing.png are written with
// ImageMagick's import. The window reads its settings from a fresh temporary user folder.
#include <tcl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "numbra/gui/analysis_dialog.h"
#include "numbra/gui/app.h"
#include "numbra/gui/audio_line.h"
#include "numbra/gui/draft_dialog.h"
#include "numbra/gui/segment_bar.h"

namespace {

bool pump_until(const std::function<bool()>& done, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void pump_for(double seconds) {
  pump_until([] { return false; }, seconds);
}

bool shoot(numbra::gui::Tk& tk, const std::string& window, const std::string& out) {
  tk.eval("update");
  const std::string id = tk.eval("winfo id " + window);
  const std::string cmd = "import -window " + id + " '" + out + "'";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tk_audio_screenshot <recording> <out-dir> [ui-theme]\n");
    return 2;
  }
  const std::string recording = std::filesystem::absolute(argv[1]).string();
  const std::filesystem::path out = argv[2];
  const std::string theme = argc > 3 ? argv[3] : "studio";
  std::filesystem::create_directories(out);
  char tmpl[] = "/tmp/numbra-tkshot-XXXXXX";
  const std::string user_dir = mkdtemp(tmpl);
  setenv("NUMBRA_USER_DIR", user_dir.c_str(), 1);
  std::ofstream settings(std::filesystem::path(user_dir) / "settings.json");
  settings << "{\"ui_theme\": \"" << theme << "\"";
  if (std::getenv("NUMBRA_KEYVANE_ENGINE")) settings << ", \"audio\": {\"engine\": \"keyvane\"}";
  settings << "}";
  settings.close();

  numbra::gui::NumbraApp app;
  pump_for(0.3);
  app.audio_line().open_dialog(recording);
  auto dialog = app.audio_line().dialog();
  if (!dialog || !pump_until([&] { return !dialog->is_running(); }, 120)) return 1;
  pump_for(0.3);
  if (!shoot(app.tk(), dialog->window(), (out / "analysis.png").string())) return 1;

  // A stretch chosen on the waveform, analysed on its own.
  const std::string n = dialog->window().substr(std::string(".audio").size());
  app.tk().eval("set ::numbra_ad" + n + "(start) 0:06; set ::numbra_ad" + n + "(end) 0:15");
  app.tk().eval("numbra::ad" + n + "_start_cached");
  if (!pump_until([&] { return !dialog->is_running(); }, 120)) return 1;
  pump_for(0.3);
  if (!shoot(app.tk(), dialog->window(), (out / "analysis-span.png").string())) return 1;

  app.tk().eval(dialog->window() + ".root.btns.draft invoke");
  auto draft = dialog->draft_dialog();
  if (!draft) return 1;
  app.tk().eval("wm geometry " + draft->window() + " +620+0");
  if (!pump_until([&] { return !draft->is_running(); }, 300)) return 1;
  pump_for(0.3);
  if (!shoot(app.tk(), draft->window(), (out / "draft.png").string())) return 1;

  app.tk().eval(draft->window() + ".root.btns.insert invoke");
  dialog->close();
  app.tk().eval(numbra::gui::SegmentBar::BAR + ".toggle invoke");
  pump_for(2.5);
  if (!shoot(app.tk(), ".", (out / "playing.png").string())) return 1;
  return 0;
}
