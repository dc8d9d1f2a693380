// Saves the Qt main window as a PNG, to look at it the way a user sees it:
//   qt_screenshot <theme> <out.png> [window|settings|menu|docked|floating|drag|analysis|draft|playing|segment|pad|padfloat] [score.txt]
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
#include <QComboBox>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QTimer>
#include <QtTest/QTest>

#include <QMouseEvent>
#include <QPushButton>

#include "numbra/score/scorefile.h"
#include "tools/audio_screens.h"

#include "numbra/ui_qt/main_window.h"
#include "numbra/ui_qt/main_window_probe.h"
#include "numbra/ui_qt/preview_view.h"
#include "numbra/ui_qt/score_editor.h"
#include "numbra/ui_qt/score_play_controls.h"
#include "numbra/ui_qt/segment_bar.h"
#include "numbra/ui_qt/workspace.h"
#include "numbra/ui_qt/workspace_layout.h"
#include "numbra/shell/audio_results.h"
#include "numbra/ui_qt/delta_harmonica_pad.h"
#include "numbra/ui_qt/theme/theme.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: qt_screenshot <theme> <out.png> [window|settings|menu|docked|floating|drag|analysis|draft|playing|segment|pad|padfloat] [score.txt]\n");
    return 2;
  }
  const std::string theme = argv[1];
  const QString out = QString::fromLocal8Bit(argv[2]);
  const std::string what = argc > 3 ? argv[3] : "window";
  char tmpl[] = "/tmp/numbra-shot-XXXXXX";
  const std::string user_dir = mkdtemp(tmpl);
  setenv("NUMBRA_USER_DIR", user_dir.c_str(), 1);
  // "floating" puts the preview on the left, where the insert bar floats over it.
  const char* order = what == "floating" ? ", \"pane_order\": [\"preview\", \"editor\"]" : "";
  std::ofstream(std::filesystem::path(user_dir) / "settings.json") << "{\"ui_theme\": \"" << theme << "\"" << order << "}";

  QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
  QApplication app(argc, argv);
  numbra::ui_qt::apply_theme(app, "studio");
  numbra::ui_qt::MainWindow window("studio");
  const numbra::ui_qt::MainWindowProbe probe(window);
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) return 1;
  QTest::qWait(700);  // past the first preview's debounce
  // ---- a score being edited, with a note selected (docked / floating insert bar)
  if ((what == "docked" || what == "floating" || what == "drag") && argc > 4) {
    const numbra::RawScore raw = numbra::load_score_raw(argv[4]);
    probe.title_edit()->setText(QString::fromStdString(raw.title));
    probe.key_edit()->setText(QString::fromStdString(raw.key));
    probe.time_box()->setCurrentIndex(
        std::max(0, probe.time_box()->findText(QString::fromStdString(raw.time_signature))));
    probe.editor()->setPlainText(QString::fromStdString(raw.body));
    probe.refresh_now();
    probe.preview()->set_selection_key(numbra::app::SelectionKey{2, 5}, true);
    probe.preview()->setFocus();
    QTest::qWait(300);
  }
  if (what == "drag") {  // the editor's header dragged over the preview: the drop hint
    QWidget* header = window.workspace().header("editor");
    const QPoint from = header->mapToGlobal(header->rect().center());
    const QPoint to = window.workspace().pane("preview")->mapToGlobal(window.workspace().pane("preview")->rect().center());
    auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButton b, Qt::MouseButtons held) {
      QMouseEvent e(type, QPointF(header->mapFromGlobal(at)), QPointF(at), b, held, Qt::NoModifier);
      QApplication::sendEvent(header, &e);
    };
    send(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseMove, from + QPoint(20, 0), Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
    QTest::qWait(200);
  }
  // ----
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
    probe.open_settings();
  } else if (what == "menu") {
    QMenu* menu = window.menuBar()->actions().value(2)->menu();
    menu->popup(window.mapToGlobal(QPoint(120, 30)));
    QTest::qWait(300);
    save(menu);
  } else if (what == "playing") {
    // The score bar mid-way, its playhead over a note.
    probe.bpm_edit()->setText("60");
    probe.refresh_now();
    window.score_play().press_play();
    for (int i = 0; i < 100 && !(probe.preview()->playhead_key() && probe.preview()->playhead_key()->second >= 2); ++i)
      QTest::qWait(50);
    save(&window);
    window.score_play().stop();
  } else if (what == "segment") {
    // A drafted tab over a short recording (a silent one is enough to look at the bar).
    const std::string wav = user_dir + "/take.wav";
    {
      std::ofstream f(wav, std::ios::binary);
      const int rate = 8000, frames = rate * 3;
      auto u32 = [&](unsigned v) { f.write(reinterpret_cast<const char*>(&v), 4); };
      auto u16 = [&](unsigned short v) { f.write(reinterpret_cast<const char*>(&v), 2); };
      f << "RIFF";
      u32(36 + frames * 2);
      f << "WAVEfmt ";
      u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
      f << "data";
      u32(frames * 2);
      for (int i = 0; i < frames; ++i) u16(0);
    }
    numbra::audio::NumbraDraft draft;
    draft.text = "take（音频初稿）\n曲调:C\n拍号:4/4\nBPM:120\n\n1 2 3 4 | 5 6 5 5";
    draft.source_path = wav;
    draft.start_seconds = 0.0;
    draft.end_seconds = 3.0;
    for (int i = 0; i < 8; ++i) draft.note_spans.push_back({i * 0.4, i * 0.4 + 0.4, i / 4, i % 4, 60, false});
    auto doc = numbra::shell::document_from_audio_draft(draft);
    probe.open_as_tab(doc);
    probe.refresh_now();
    window.segment_bar().toggle_button()->click();
    for (int i = 0; i < 100 && !(probe.preview()->playhead_key() && probe.preview()->playhead_key()->second >= 2); ++i)
      QTest::qWait(50);
    save(&window);
    window.segment_bar().teardown();
  } else if (what == "pad" || what == "padfloat") {
    probe.annotation_mode_box()->setCurrentIndex(probe.annotation_mode_box()->findData("delta"));
    QTest::qWait(400);
    if (what == "padfloat") {
      window.score_play().pad_dock().float_pad();
      QTest::qWait(100);
    }
    // Z held with the middle button: a lit hole and a readout.
    QKeyEvent z(QEvent::KeyPress, Qt::Key_Z, Qt::NoModifier, "z");
    probe.preview()->setFocus();
    window.score_play().pad_dock().pad()->handle_app_key(&z);
    QTest::qWait(300);
    save(&window);
    window.score_play().pad_dock().pad()->release_all();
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
