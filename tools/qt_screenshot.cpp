// Saves the Qt main window as a PNG, to look at it the way a user sees it:
//   qt_screenshot <theme> <out.png> [window|settings|menu|analysis|draft]
// "analysis" and "draft" open the audio dialogs on a generated tune (the draft needs the
// transcription model: set NUMBRA_DATA_DIR to the build folder).
// Run under Xvfb (xvfb-run -a) or offscreen; QT_SCALE_FACTOR=2 gives device pixel ratio 2.
// The window reads its settings from a fresh temporary user folder.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QTimer>
#include <QtTest/QTest>

#include "tools/audio_screens.h"

#include "numbra/ui_qt/main_window.h"
#include "numbra/ui_qt/theme/theme.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: qt_screenshot <theme> <out.png> [window|settings|menu|analysis|draft]\n");
    return 2;
  }
  const std::string theme = argv[1];
  const QString out = QString::fromLocal8Bit(argv[2]);
  const std::string what = argc > 3 ? argv[3] : "window";
  char tmpl[] = "/tmp/numbra-shot-XXXXXX";
  const std::string user_dir = mkdtemp(tmpl);
  setenv("NUMBRA_USER_DIR", user_dir.c_str(), 1);
  std::ofstream(std::filesystem::path(user_dir) / "settings.json") << "{\"ui_theme\": \"" << theme << "\"}";

  QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
  QApplication app(argc, argv);
  numbra::ui_qt::apply_theme(app, "studio");
  numbra::ui_qt::MainWindow window("studio");
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) return 1;
  QTest::qWait(700);  // past the first preview's debounce
  int code = 0;
  auto save = [&](QWidget* w) {
    const QPixmap shot = w->grab();
    std::printf("%s: %dx%d px at ratio %.2f\n", argv[2], shot.width(), shot.height(), shot.devicePixelRatio());
    if (!shot.save(out)) code = 1;
  };
  if (what == "settings") {
    QTimer::singleShot(300, [&] {
      if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
        save(d);
        d->reject();
      }
    });
    window._open_settings();
  } else if (what == "menu") {
    QMenu* menu = window.menuBar()->actions().value(2)->menu();
    menu->popup(window.mapToGlobal(QPoint(120, 30)));
    QTest::qWait(300);
    save(menu);
  } else if (what == "analysis" || what == "draft") {
    QWidget* dialog = numbra::ui_qt::open_audio_screen(window, user_dir, what == "draft");
    if (!dialog) return 1;
    save(dialog);
  } else {
    save(&window);
  }
  std::filesystem::remove_all(user_dir);
  return code;
}
