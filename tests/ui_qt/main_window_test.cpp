// The main window frame at start-up, its preferences, settings dialog, status line and chips.
#include <unistd.h>

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QShortcut>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "numbra/audio/audio.h"
#include "numbra/config/config.h"
#include "numbra/support/errors.h"
#include "numbra/support/json.h"
#include "numbra/ui_qt/audio_line.h"
#include "numbra/ui_qt/bootstrap.h"
#include "numbra/ui_qt/guard.h"
#include "numbra/ui_qt/main_window.h"
#include "numbra/ui_qt/main_window_probe.h"
#include "numbra/ui_qt/preview_view.h"
#include "numbra/ui_qt/prompts.h"
#include "numbra/ui_qt/score_editor.h"
#include "numbra/ui_qt/score_play_controls.h"
#include "numbra/ui_qt/theme/icons.h"
#include "numbra/ui_qt/theme/qss.h"
#include "numbra/ui_qt/theme/theme.h"
#include "numbra/app/ui_tokens.h"
#include "tests/fixtures/test_support.h"

using namespace numbra;
using namespace numbra::ui_qt;
using numbra::json::Json;

namespace {

using test_support::slurp;

// Collects each chip label's text in the order the probe returns the labels, so tests can compare
// the whole chip row, left to right, against one list.
QStringList chip_texts(MainWindow& w) {
  QStringList out;
  for (QLabel* l : MainWindowProbe(w).chip_labels()) out << l->text();
  return out;
}

// Object names carry each chip's tone (ChipOk, ChipWarn, ChipMuted, ChipInfo); tests compare them
// alongside the texts to check the colour class as well as the wording.
QStringList chip_names(MainWindow& w) {
  QStringList out;
  for (QLabel* l : MainWindowProbe(w).chip_labels()) out << l->objectName();
  return out;
}

// Runs `step` on the settings dialog once it is up, then lets the dialog finish.
void with_dialog(std::function<void(QDialog&)> step) {
  // The timer is queued before the caller opens the dialog, because opening it blocks in the
  // dialog's own modal loop; the queued call runs inside that loop, once the dialog can be found.
  QTimer::singleShot(0, [step] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!dialog) {
      // If no QDialog is the active modal widget yet, this polls again after 10 ms, and keeps
      // polling with no limit until one appears.
      QTimer::singleShot(10, [step] { with_dialog(step); });
      return;
    }
    step(*dialog);
  });
}

// findChild returns the first QComboBox under the dialog; the tests treat that box as the theme
// picker.
QComboBox* theme_combo(QDialog& d) { return d.findChild<QComboBox*>(); }

// Standard error written while `f` runs.
std::string captured_stderr(const std::function<void()>& f) {
  // Flushing first keeps earlier buffered stderr text from being written into the capture file
  // after fd 2 is redirected.
  std::fflush(stderr);
  // mkstemp overwrites the trailing XXXXXX in place, so the template must be a writable array, not
  // a pointer to a literal.
  char name[] = "/tmp/numbra-stderr-XXXXXX";
  const int fd = ::mkstemp(name);
  // A duplicate of fd 2 is kept so the real standard error can be put back after the capture.
  const int saved = ::dup(2);
  ::dup2(fd, 2);
  // Anything written to fd 2 while `f` runs goes into the temp file, whether it comes from stdio,
  // C++ streams or a log sink.
  f();
  // A second flush pushes text still buffered in stderr into the file before fd 2 is restored.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  // The file is read back by name after its descriptor is closed, and then deleted, so each call
  // leaves nothing behind.
  const std::string text = slurp(name);
  std::remove(name);
  return text;
}

// Remembers every box; answers with its last button.
class RecordingPrompter final : public Prompter {
 public:
  // Every message prompt the window raised, in call order; tests read the count and titles.
  std::vector<MessagePrompt> asked;
  // Answering with the last button lets the window carry on without a real box; a box with a
  // single button gets that button.
  PromptButton message(const MessagePrompt& p) override {
    asked.push_back(p);
    return p.buttons.back();
  }
  // File prompts are declined, and open_folder reports success, so no real dialog or file manager
  // is ever opened.
  std::optional<std::string> open_file(const FilePrompt&) override { return std::nullopt; }
  std::optional<std::string> save_file(const FilePrompt&) override { return std::nullopt; }
  bool open_folder(const std::string&) override { return true; }
};

}  // namespace

// Each test slot gets a fresh user folder: init points NUMBRA_USER_DIR at a new temp dir, and
// cleanup undoes it, so settings never leak between tests.
class MainWindowTest : public QObject {
  Q_OBJECT

  std::unique_ptr<test_support::TempDir> dir_;
  // Reset before dir_ in cleanup, so the variable is restored before the folder it names is
  // deleted.
  std::unique_ptr<test_support::ScopedEnv> env_;

  // The window reads and writes its preferences in this file inside the user folder, as the tests
  // below show.
  std::filesystem::path settings() const { return dir_->path() / "settings.json"; }
  // Binary mode writes the text byte for byte, so the restore test can compare the file's exact
  // content after the window has started.
  void write_settings(const std::string& text) { std::ofstream(settings(), std::ios::binary) << text; }
  // Parses the file as the window last left it; tests use it to check which keys were kept,
  // rewritten or dropped.
  Json read_settings() const { return Json::parse(slurp(settings())); }

 private Q_SLOTS:
  // QtTest runs init before every test function, including every data row.
  void init() {
    dir_ = std::make_unique<test_support::TempDir>();
    env_ = std::make_unique<test_support::ScopedEnv>("NUMBRA_USER_DIR", dir_->path().string());
  }
  // Runs after every test function; the variable is reset before the temp folder goes away.
  void cleanup() {
    env_.reset();
    dir_.reset();
  }

  // With no settings file, the window shows one untitled tab holding the sample score, four chips
  // (three muted, one saved), the sidebar defaults and the fixed window and sidebar sizes.
  void first_start_shows_the_default_frame() {
    MainWindow w("studio");
    MainWindowProbe p(w);
    QCOMPARE(w.windowTitle(), QString("未命名曲谱 — Vellastro"));
    QCOMPARE(p.file_title()->text(), QString("未命名曲谱"));
    QCOMPARE(p.tab_bar()->count(), 1);
    QCOMPARE(p.tab_bar()->tabText(0), QString("未命名"));
    QCOMPARE(p.editor()->toPlainText(), QString("1 2 3 4 | 5 6 7 1\n"));
    // DEFAULT_STATUS_HINT is a string_view, so the QString is built from its data and size rather
    // than from a null-terminated pointer.
    QCOMPARE(p.status_label()->text(), QString::fromUtf8(DEFAULT_STATUS_HINT.data(), DEFAULT_STATUS_HINT.size()));
    QCOMPARE(chip_texts(w), QStringList({"— 小节", "— 拍号", "— 调", "已保存"}));
    QCOMPARE(chip_names(w), QStringList({"ChipMuted", "ChipMuted", "ChipMuted", "ChipOk"}));
    QCOMPARE(p.theme_box()->currentText(), QString("white"));
    QCOMPARE(p.page_box()->currentText(), QString("9:16"));
    QCOMPARE(p.page_mode_box()->currentText(), QString("长图"));
    QCOMPARE(p.density_box()->currentText(), QString("标准"));
    QCOMPARE(p.annotation_mode_box()->currentText(), QString("关闭"));
    QCOMPARE(p.harmonica_kind_box()->currentText(), QString("十孔全音阶 C"));
    QCOMPARE(p.zoom_box()->currentText(), QString("适应宽度"));
    // The kind row belongs to the harmonica annotation mode; with annotations off, both the box
    // and its label stay hidden.
    QVERIFY(p.harmonica_kind_box()->isHidden());
    QVERIFY(p.harmonica_kind_label()->isHidden());
    QVERIFY(!p.advance_check()->isChecked());
    QCOMPARE(w.minimumSize(), QSize(960, 640));
    QCOMPARE(w.size(), QSize(1280, 800));
    QCOMPARE(p.sidebar()->minimumWidth(), 240);
    QCOMPARE(p.sidebar()->maximumWidth(), 240);
    QVERIFY(!p.time_box()->isEditable());
    QCOMPARE(p.time_box()->count(), 5);
    // The time signature box is read-only, with five entries, and its first entry is empty,
    // meaning no signature is chosen.
    QCOMPARE(p.time_box()->itemText(0), QString());
    QVERIFY(!std::filesystem::exists(settings()));  // nothing is written at start-up
  }

  // Each row gives the stored file text, the seven sidebar texts expected (order noted on the
  // column), whether the harmonica kind row shows, and the advance-after-edit checkbox state.
  void sidebar_is_restored_from_the_settings_file_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QStringList>("shown");  // scheme, page, mode, density, annotation, kind, zoom
    QTest::addColumn<bool>("kind_row");
    QTest::addColumn<bool>("advance");
    QTest::newRow("all set")
        << R"({"theme":"black","page":"A4","page_mode":"paged","density":"loose","annotation_mode":"harmonica","harmonica_kind":"tremolo","zoom":"150%","preview_advance_after_edit":true})"
        << QStringList({"black", "A4", "分页", "宽松", "口琴 · 吹吸", "复音 C（24 孔）", "150%"}) << true << true;
    // Delta mode hides the kind row, yet the stored kind (chromatic) is still restored into the
    // hidden box.
    QTest::newRow("delta hides the kind row")
        << R"({"annotation_mode":"delta","harmonica_kind":"chromatic"})"
        << QStringList({"white", "9:16", "长图", "标准", "三角洲", "半音阶 C（12 孔）", "适应宽度"}) << false << false;
    // A bare boolean "harmonica" key with no annotation_mode turns on harmonica mode with the
    // default kind.
    QTest::newRow("legacy harmonica flag")
        << R"({"harmonica":true})"
        << QStringList({"white", "9:16", "长图", "标准", "口琴 · 吹吸", "十孔全音阶 C", "适应宽度"}) << true << false;
    // Each unknown value falls back on its own: an unknown theme, page, density or zoom, and a
    // number where a mode name is expected, all show their defaults.
    QTest::newRow("bad values fall back")
        << R"({"theme":"sepia","page":"B5","density":"dense","zoom":"300%","annotation_mode":7})"
        << QStringList({"white", "9:16", "长图", "标准", "关闭", "十孔全音阶 C", "适应宽度"}) << false << false;
    // A top-level JSON array is treated like a missing file: every box shows its default.
    QTest::newRow("not an object") << "[1, 2]"
                                   << QStringList({"white", "9:16", "长图", "标准", "关闭", "十孔全音阶 C", "适应宽度"})
                                   << false << false;
  }
  // Writes the row's text, builds a window, reads the seven boxes back in column order, and checks
  // row visibility and the checkbox.
  void sidebar_is_restored_from_the_settings_file() {
    QFETCH(QString, stored);
    QFETCH(QStringList, shown);
    QFETCH(bool, kind_row);
    QFETCH(bool, advance);
    write_settings(stored.toStdString());
    MainWindow w;
    MainWindowProbe p(w);
    const QStringList got = {p.theme_box()->currentText(),          p.page_box()->currentText(),
                             p.page_mode_box()->currentText(),      p.density_box()->currentText(),
                             p.annotation_mode_box()->currentText(), p.harmonica_kind_box()->currentText(),
                             p.zoom_box()->currentText()};
    QCOMPARE(got, shown);
    // isHidden is negated, so the check compares visibility with the kind_row column.
    QCOMPARE(!p.harmonica_kind_box()->isHidden(), kind_row);
    QCOMPARE(!p.harmonica_kind_label()->isHidden(), kind_row);
    QCOMPARE(p.advance_check()->isChecked(), advance);
    // Restoring saves nothing.
    QCOMPARE(QString::fromStdString(slurp(settings())), stored);
  }

  // Switching the annotation mode shows or hides the kind row at once; findData picks entries by
  // their stored id, not by their shown Chinese text.
  void annotation_mode_toggles_the_kind_row() {
    MainWindow w;
    MainWindowProbe p(w);
    p.annotation_mode_box()->setCurrentIndex(p.annotation_mode_box()->findData("harmonica"));
    QVERIFY(!p.harmonica_kind_box()->isHidden());
    p.annotation_mode_box()->setCurrentIndex(p.annotation_mode_box()->findData("delta"));
    QVERIFY(p.harmonica_kind_box()->isHidden());
  }

  // A valid saved ui_theme wins over the constructor argument; with an unknown saved name, or with
  // no file, the window ends up on "studio" even when "nocturne" is passed.
  void saved_theme_decides_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("used");
    QTest::newRow("saved paper") << R"({"ui_theme":"paper"})" << "studio" << "paper";
    QTest::newRow("saved nonsense") << R"({"ui_theme":"sepia"})" << "nocturne" << "studio";
    QTest::newRow("nothing saved") << "" << "nocturne" << "studio";
  }
  void saved_theme_decides() {
    QFETCH(QString, stored);
    QFETCH(QString, argument);
    QFETCH(QString, used);
    // An empty row means no file is written at all, rather than an empty one.
    if (!stored.isEmpty()) write_settings(stored.toStdString());
    MainWindow w(argument.toStdString());
    MainWindowProbe p(w);
    QCOMPARE(QString::fromStdString(p.theme_id()), used);
    // The chosen theme has to reach three places: the id, the window's style sheet, and the
    // editor's current-line colour taken from that theme's tokens.
    QCOMPARE(w.styleSheet().toStdString(), installed_qss(used.toStdString()));
    QCOMPARE(p.editor()->current_line_color(),
             QColor(QString::fromStdString(theme_tokens(used.toStdString()).at("current_line"))));
  }

  // The file mixes an audio block and an unknown key, which must survive, with preference keys
  // whose values get rewritten: play_volume 3 and pane_sizes [100, 9000].
  void preference_save_keeps_audio_and_unknown_keys() {
    write_settings(R"({"audio": {"grid": 0.25, "engine": "keyvane", "x": 1}, "mystery": [1, "二"],)"
                   R"( "play_volume": 3, "page": "A4", "pane_sizes": [100, 9000]})");
    // A snapshot taken before the window touches the file, to compare the kept blocks against.
    const Json before = read_settings();
    MainWindow w;
    MainWindowProbe p(w);
    p.density_box()->setCurrentIndex(p.density_box()->findData("loose"));  // saves at once
    const Json after = read_settings();
    // Compared by dump, so even the key order and values inside the audio block and the unknown
    // array must come through unchanged.
    QCOMPARE(after.at("audio").dump(), before.at("audio").dump());
    QCOMPARE(after.at("mystery").dump(), before.at("mystery").dump());
    QCOMPARE(after.at("density").get<std::string>(), std::string("loose"));
    QCOMPARE(after.at("page").get<std::string>(), std::string("A4"));
    // The stored 3 is written back as 1.0, and pane_sizes [100, 9000] is written back as
    // [240,8000].
    QCOMPARE(after.at("play_volume").get<double>(), 1.0);
    QCOMPARE(after.at("pane_sizes").dump(), std::string("[240,8000]"));
    QCOMPARE(after.at("ui_theme").get<std::string>(), std::string("studio"));
    // 15 preference keys plus the two foreign ones, audio and mystery; page, play_volume and
    // pane_sizes are among the 15, so they add nothing.
    QCOMPARE(after.size(), std::size_t(15 + 2));
  }

  // A file that does not parse is overwritten on the first save with the 15 preference keys only;
  // nothing from the broken text is carried over.
  void unreadable_settings_file_is_replaced_by_the_preferences_alone() {
    write_settings("{not json");
    MainWindow w;
    MainWindowProbe p(w);
    p.advance_check()->setChecked(true);
    const Json after = read_settings();
    QCOMPARE(after.size(), std::size_t(15));
    QCOMPARE(after.at("preview_advance_after_edit").get<bool>(), true);
  }

  // Closing a shown window writes the full preference set, including the default pane order
  // (editor, then preview).
  void closing_the_window_saves_the_preferences() {
    MainWindow w;
    w.show();
    // The window must be exposed first, so that close goes through the same path as a user closing
    // a visible window.
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QVERIFY(w.close());
    QCOMPARE(read_settings().size(), std::size_t(15));
    QCOMPARE(read_settings().at("pane_order").dump(), std::string(R"(["editor","preview"])"));
  }

  // Choosing a theme in the dialog previews it at once; cancelling restores the theme, the sheet,
  // the global UI tokens and the status, and saves nothing.
  void settings_dialog_previews_and_cancel_reverts() {
    MainWindow w;
    MainWindowProbe p(w);
    // An error status set beforehand shows what the status line returns to once the preview
    // message is gone.
    p.set_status("谱面有错", true);
    QString previewed_theme, previewed_status;
    // The step runs inside the dialog's modal loop, so it captures the window's state while the
    // preview is still showing.
    with_dialog([&](QDialog& d) {
      QCOMPARE(d.windowTitle(), QString("设置"));
      QVERIFY(d.minimumWidth() >= 380);
      QComboBox* combo = theme_combo(d);
      QCOMPARE(combo->count(), 3);
      QCOMPARE(combo->itemText(1), QString("谱纸工作台"));
      // The combo opens on the current theme, shown by its display name rather than its id.
      QCOMPARE(combo->currentText(), QString("Vellastro"));
      // Index 1 is the paper theme, as the previewed id checked below confirms.
      combo->setCurrentIndex(1);
      previewed_theme = QString::fromStdString(p.theme_id());
      previewed_status = p.status_label()->text();
      // reject is the same as pressing Cancel; open_settings returns after it.
      d.reject();
    });
    p.open_settings();
    QCOMPARE(previewed_theme, QString("paper"));
    QCOMPARE(previewed_status, QString("预览主题：谱纸工作台"));
    QCOMPARE(QString::fromStdString(p.theme_id()), QString("studio"));
    QCOMPARE(w.styleSheet().toStdString(), installed_qss("studio"));
    // UI is a global token table; cancelling must put studio's tokens back there too, not just the
    // style sheet.
    QCOMPARE(UI.at("accent"), theme_tokens("studio").at("accent"));
    QVERIFY(!std::filesystem::exists(settings()));
    // The text comes back as an ordinary status.
    QCOMPARE(p.status_label()->text(), QString("谱面有错"));
    // The status comes back as plain text: no error flag and no inline colour.
    QVERIFY(!p.status_is_error());
    QVERIFY(p.status_label()->styleSheet().isEmpty());
  }

  // Rows give the combo index to accept, the theme id expected, and the status text; accepting the
  // unchanged theme still reports a switch.
  void settings_dialog_accept_applies_and_saves_data() {
    QTest::addColumn<int>("choice");
    QTest::addColumn<QString>("theme");
    QTest::addColumn<QString>("status");
    QTest::newRow("unchanged") << 0 << "studio" << "已切换界面主题：Vellastro";
    QTest::newRow("nocturne") << 2 << "nocturne" << "已切换界面主题：夜曲台";
  }
  void settings_dialog_accept_applies_and_saves() {
    QFETCH(int, choice);
    QFETCH(QString, theme);
    QFETCH(QString, status);
    // An audio block is stored first, so the test can check that saving the theme leaves it
    // untouched.
    write_settings(R"({"audio": {"grid": 0.25}})");
    MainWindow w;
    MainWindowProbe p(w);
    with_dialog([&](QDialog& d) {
      theme_combo(d)->setCurrentIndex(choice);
      // Clicking Ok, as a user would, accepts the dialog and ends open_settings.
      d.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
    p.open_settings();
    QCOMPARE(QString::fromStdString(p.theme_id()), theme);
    QCOMPARE(p.status_label()->text(), status);
    QCOMPARE(QString::fromStdString(read_settings().at("ui_theme").get<std::string>()), theme);
    QCOMPARE(read_settings().at("audio").dump(), std::string(R"({"grid":0.25})"));
  }

  // Measure and issue counts are QVariants, so an invalid value means the field is left at its
  // default rather than set to zero.
  void chips_follow_the_state_data() {
    QTest::addColumn<QVariant>("measures");
    QTest::addColumn<QString>("time_signature");
    QTest::addColumn<QVariant>("issues");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QStringList>("names");
    // With 8 measures, 4/4 and no beat issues, those two chips show ok, and the key chip is
    // informational.
    QTest::newRow("clean score") << QVariant(8) << "4/4" << QVariant(0) << "bE" << "off"
                                 << QStringList({"✓ 8小节", "✓ 4/4拍", "♫ bE调", "已保存"})
                                 << QStringList({"ChipOk", "ChipOk", "ChipInfo", "ChipOk"});
    // Any beat issue turns the time chip to the warning tone; harmonica mode adds a fifth chip
    // before the saved chip.
    QTest::newRow("beat issues and harmonica") << QVariant(3) << "3/4" << QVariant(2) << "G调" << "harmonica"
                                               << QStringList({"✓ 3小节", "⚠ 3/4拍", "♫ G调", "↑↓口琴", "已保存"})
                                               << QStringList({"ChipOk", "ChipWarn", "ChipInfo", "ChipInfo", "ChipOk"});
    // With nothing known, the first three chips are muted; delta mode adds the same harmonica chip
    // as harmonica mode.
    QTest::newRow("delta counts as marks") << QVariant() << "" << QVariant() << "" << "delta"
                                           << QStringList({"— 小节", "— 拍号", "— 调", "↑↓口琴", "已保存"})
                                           << QStringList({"ChipMuted", "ChipMuted", "ChipMuted", "ChipInfo", "ChipOk"});
  }
  void chips_follow_the_state() {
    QFETCH(QVariant, measures);
    QFETCH(QString, time_signature);
    QFETCH(QVariant, issues);
    QFETCH(QString, key);
    QFETCH(QString, mode);
    QFETCH(QStringList, texts);
    QFETCH(QStringList, names);
    MainWindow w;
    MainWindowProbe p(w);
    // Counts are set only when the row gives them, so the delta row keeps the window's unset
    // values.
    if (measures.isValid()) p.chip_ctx().measure_count = measures.toInt();
    p.chip_ctx().time_signature = time_signature.toStdString();
    if (issues.isValid()) p.chip_ctx().beat_issue_count = issues.toInt();
    p.chip_ctx().key = key.toStdString();
    p.annotation_mode_box()->setCurrentIndex(p.annotation_mode_box()->findData(mode));
    // Writing into chip_ctx does not redraw anything, so the chips are rebuilt explicitly from the
    // context.
    p.render_status_chips();
    QCOMPARE(chip_texts(w), texts);
    QCOMPARE(chip_names(w), names);
    // The layout must hold exactly one item per chip, with nothing left over from the previous
    // render.
    QCOMPARE(p.chips_layout()->count(), int(texts.size()));
  }

  void editing_marks_the_score_unsaved_and_undo_clears_it() {
    MainWindow w;
    MainWindowProbe p(w);
    // The cursor is moved to the end so the typed "2" is appended, leaving the first note intact.
    QTextCursor c = p.editor()->textCursor();
    c.movePosition(QTextCursor::End);
    p.editor()->setTextCursor(c);
    // A chip that changes its tone is painted in the new tone's colour, not the old one's.
    const auto chip_colour = [&] {
      QLabel* chip = p.chip_labels().back();
      // ensurePolished applies the style sheet first, so the palette reflects the chip's current
      // object name and not a stale one.
      chip->ensurePolished();
      return chip->palette().color(QPalette::WindowText);
    };
    // Theme colours are looked up for whatever theme the window is on, so the check holds for any
    // default theme.
    const auto token = [&](const char* key) { return QColor(QString::fromStdString(theme_tokens(p.theme_id()).at(key))); };
    QCOMPARE(chip_colour(), token("success"));
    // One typed character marks the score unsaved on the chip, the window title and the tab, and
    // starts the preview debounce.
    QTest::keyClicks(p.editor(), "2");
    QCOMPARE(chip_texts(w).last(), QString("未保存"));
    QCOMPARE(chip_names(w).last(), QString("ChipWarn"));
    QCOMPARE(chip_colour(), token("warning"));
    QCOMPARE(w.windowTitle(), QString("未命名曲谱 * — Vellastro"));
    QCOMPARE(p.tab_bar()->tabText(0), QString("未命名 *"));
    QVERIFY(p.preview_timer()->isActive());
    // Undoing back to the saved text clears every unsaved mark, so the marker follows the
    // document's state and not just the fact that an edit happened.
    p.editor()->undo();
    QCOMPARE(chip_texts(w).last(), QString("已保存"));
    QCOMPARE(chip_colour(), token("success"));
    QCOMPARE(w.windowTitle(), QString("未命名曲谱 — Vellastro"));
    QCOMPARE(p.tab_bar()->tabText(0), QString("未命名"));
  }

  // An error status is coloured inline with the current theme's danger colour and is recoloured on
  // each theme switch, while its text stays as the baseline.
  void status_errors_take_the_themes_danger_colour() {
    MainWindow w;
    MainWindowProbe p(w);
    p.set_status("BPM 应为 30–300 的整数", true);
    QCOMPARE(p.status_label()->styleSheet(), QString("color: #F87171;"));
    p.apply_theme_id("paper");
    QCOMPARE(p.status_label()->styleSheet(), QString("color: #9b2c2c;"));
    p.apply_theme_id("nocturne");
    QCOMPARE(p.status_label()->styleSheet(), QString("color: #E07A7A;"));
    QCOMPARE(p.baseline_status(), std::string("BPM 应为 30–300 的整数"));
    QVERIFY(p.baseline_status_error());
    // Without the error flag the inline colour is cleared and the baseline is no longer an error.
    p.set_status("已保存：x.txt");
    QVERIFY(p.status_label()->styleSheet().isEmpty());
    QVERIFY(!p.baseline_status_error());
    // Key help is never the baseline.
    p.set_status(PREVIEW_SHORTCUT_HINT);
    // Showing the key hint does not replace the baseline, which still holds the last saved
    // message.
    QCOMPARE(p.baseline_status(), std::string("已保存：x.txt"));
  }

  // Rows give the score text, the BPM field, the expected status, whether it is an error, and
  // whether the preview stays empty of notes.
  void refresh_reports_on_the_status_line_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("bpm");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("error");
    QTest::addColumn<bool>("placeholder");
    // The status reads: line count, approximate note count, then page mode, page size, density and
    // zoom.
    QTest::newRow("default score") << "1 2 3 4 | 5 6 7 1\n" << "" << "1 行 · 约 8 音 · 长图 9:16 · 标准 · 适应宽度"
                                   << false << false;
    // A valid BPM is inserted after the note count.
    QTest::newRow("with bpm") << "1 2 3 4 | 5 6 7 1\n" << "90" << "1 行 · 约 8 音 · BPM 90 · 长图 9:16 · 标准 · 适应宽度"
                              << false << false;
    // A body with only comments and blank lines counts as empty: a waiting message and no preview
    // notes.
    QTest::newRow("empty body") << "\n# 只有注释\n" << "" << "等待输入…" << false << true;
    // A BPM of 500 is out of range and is reported as an error even when there is nothing to draw.
    QTest::newRow("empty body, bad bpm") << "" << "500" << "BPM 应在 30–300 之间" << true << true;
  }
  void refresh_reports_on_the_status_line() {
    QFETCH(QString, body);
    QFETCH(QString, bpm);
    QFETCH(QString, status);
    QFETCH(bool, error);
    QFETCH(bool, placeholder);
    MainWindow w;
    MainWindowProbe p(w);
    // The BPM is set before the text, so the single debounced refresh sees both.
    p.bpm_edit()->setText(bpm);
    p.editor()->setPlainText(body);
    QTRY_COMPARE(p.status_label()->text(), status);  // after the debounce
    QCOMPARE(p.status_is_error(), error);
    // An empty hit list means the preview shows its placeholder instead of notes.
    QCOMPARE(p.preview()->hits().empty(), placeholder);
  }

  // The debounce's refresh is drawn on the worker and lands later; a refresh made on the
  // window's thread meanwhile is newer, and the late one never replaces it.
  void a_debounced_refresh_lands_in_order() {
    // The worker's result is applied only if no newer refresh has happened since, so the preview
    // never goes back to older text.
    MainWindow w;
    MainWindowProbe p(w);
    p.editor()->setPlainText("1 2 3");
    // refresh_now draws synchronously: its three hits are there as soon as it returns.
    p.refresh_now();
    QCOMPARE(p.preview()->hits().size(), std::size_t(3));
    p.editor()->setPlainText("1 2 3 4 5 | 6 7");
    // start_preview_refresh hands drawing to the worker; the preview keeps its old hits until the
    // result arrives.
    p.start_preview_refresh();
    QVERIFY(p.preview_refresh_pending());
    QCOMPARE(p.preview()->hits().size(), std::size_t(3));  // the window went on at once
    QTRY_VERIFY(!p.preview_refresh_pending());
    QCOMPARE(p.preview()->hits().size(), std::size_t(7));
    QCOMPARE(p.status_label()->text(), QString("1 行 · 约 7 音 · 长图 9:16 · 标准 · 适应宽度"));

    // Sixty lines give the worker a much larger score, and a synchronous refresh is made while
    // that job is still pending.
    QString longer;
    for (int i = 0; i < 60; ++i) longer += "1 2 3 4 | 5 6 7 1' |\n";
    p.editor()->setPlainText(longer);
    p.start_preview_refresh();
    p.editor()->setPlainText("1");
    p.refresh_now();
    QCOMPARE(p.preview()->hits().size(), std::size_t(1));
    QTRY_VERIFY(!p.preview_refresh_pending());
    // Any queued delivery of the older worker result is processed here; the single-note preview
    // must survive it.
    QApplication::processEvents();
    QCOMPARE(p.preview()->hits().size(), std::size_t(1));
  }

  // An error on line two still leaves line one's 8 notes and the "1 2" before the bad bar drawn,
  // and the measures before the fault counted.
  void a_faulty_line_keeps_the_measures_before_it() {
    MainWindow w;
    MainWindowProbe p(w);
    p.editor()->setPlainText("1 2 3 4 | 5 6 7 1\n1 2 | x 3 4");
    p.refresh_now();
    QVERIFY2(p.status_label()->text().startsWith("1 处错误 · "), qPrintable(p.status_label()->text()));
    QVERIFY(p.status_is_error());
    QCOMPARE(p.status_label()->styleSheet(), QString("color: #F87171;"));
    // 8 notes from the first line plus the 2 notes before the bar that holds x.
    QCOMPARE(int(p.preview()->hits().size()), 8 + 2);
    // 2 measures from line one plus the complete "1 2" measure make 3.
    QCOMPARE(chip_texts(w).first(), QString("✓ 3小节"));
  }

  // Moving the editor cursor selects the note it sits in, in the preview and the inspector;
  // picking a note in the preview selects that note's head in the editor.
  void editor_cursor_and_preview_selection_follow_each_other() {
    MainWindow w;
    MainWindowProbe p(w);
    p.editor()->setPlainText("1 2_ 3- | 5 6 7 1");
    p.refresh_now();
    QTextCursor c = p.editor()->textCursor();
    c.setPosition(3);  // right after "2", inside its tail
    p.editor()->setTextCursor(c);
    // {1, 1} is the key the second note gets; the cursor between "2" and its "_" still counts as
    // that note.
    QCOMPARE(p.preview()->selection_key(), std::optional<app::SelectionKey>(app::SelectionKey{1, 1}));
    QCOMPARE(p.inspector_labels().at("degree")->text(), QString("2"));
    c.setPosition(8);  // on the blank before the bar: no note
    p.editor()->setTextCursor(c);
    QVERIFY(!p.preview()->selection_key());
    QCOMPARE(p.inspector_labels().at("degree")->text(), QString("—"));

    // Picking the third note in the preview selects exactly its head in the editor.
    p.preview()->set_selection_key(app::SelectionKey{1, 2});
    // Only the head character is selected: "3" at offset 5, without its "-" tail.
    QCOMPARE(p.editor()->textCursor().selectedText(), QString("3"));
    QCOMPARE(p.editor()->textCursor().selectionStart(), 5);
    // Selecting from the preview does not loop back through the editor to a different key.
    QCOMPARE(p.preview()->selection_key(), std::optional<app::SelectionKey>(app::SelectionKey{1, 2}));
  }

  // Rows give the starting zoom and the result of one zoom-in and one zoom-out: both fit modes
  // step as if from 100%, and the ends of the range (200% and 50%) stay put.
  void zoom_commands_step_through_the_presets_data() {
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    QTest::newRow("fit width") << "适应宽度" << "100%" << "75%";
    QTest::newRow("fit window") << "适应窗口" << "100%" << "75%";
    QTest::newRow("top") << "200%" << "200%" << "150%";
    QTest::newRow("bottom") << "50%" << "75%" << "50%";
  }
  void zoom_commands_step_through_the_presets() {
    QFETCH(QString, from);
    QFETCH(QString, in);
    QFETCH(QString, out);
    MainWindow w;
    MainWindowProbe p(w);
    // The zoom is reset to the starting value before each step, so zoom-out also starts from the
    // row's start.
    p.set_zoom(from.toStdString());
    p.zoom_in();
    QCOMPARE(p.zoom_box()->currentText(), in);
    QCOMPARE(QString::fromStdString(p.preview()->zoom_label()), in);
    p.set_zoom(from.toStdString());
    p.zoom_out();
    QCOMPARE(p.zoom_box()->currentText(), out);
    // The new zoom is written to the settings file at once, with no close needed.
    QCOMPARE(QString::fromStdString(read_settings().at("zoom").get<std::string>()), out);
  }

  // Changing the zoom only rescales the preview's view transform; it starts no debounce, so
  // nothing is drawn again.
  void zoom_combo_rescales_without_a_rerender() {
    MainWindow w;
    MainWindowProbe p(w);
    // Refreshing first leaves the timer idle, so a running timer afterwards could only come from
    // the zoom change.
    p.refresh_now();
    QVERIFY(!p.preview_timer()->isActive());
    p.zoom_box()->setCurrentText("150%");
    QVERIFY(!p.preview_timer()->isActive());
    QCOMPARE(p.preview()->zoom_label(), std::string("150%"));
    // m11 is the horizontal scale factor: 150% gives 1.5.
    QCOMPARE(p.preview()->transform().m11(), 1.5);
  }

  // When a QApplication already exists, run_gui_qt leaves its name and icon alone, returns 0
  // without entering an event loop, and leaves a visible main window behind.
  void start_function_with_an_existing_application_only_shows_the_window() {
    const QString name = QApplication::applicationName();
    const QIcon before = QApplication::windowIcon();
    QCOMPARE(run_gui_qt("studio"), 0);  // no event loop: it returned
    QCOMPARE(QApplication::applicationName(), name);
    QCOMPARE(QApplication::windowIcon().cacheKey(), before.cacheKey());
    MainWindow* shown = nullptr;
    // Scans the top-level widgets for a visible MainWindow; if several match, the last one found
    // is kept.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* m = qobject_cast<MainWindow*>(w); m && m->isVisible()) shown = m;
    QVERIFY(shown);
    QCOMPARE(shown->windowTitle(), QString("未命名曲谱 — Vellastro"));
    // Closed so the window does not linger into later tests.
    shown->close();
    // The user folder got its log, the program folder its score and image folders.
    QVERIFY(std::filesystem::exists(dir_->path() / "numbra.log"));
  }

  // No QShortcut objects: every key binding is a QAction attached to the window, and the set is
  // exactly these fifteen.
  void every_shortcut_sits_on_a_menu_action() {
    MainWindow w;
    QVERIFY(w.findChildren<QShortcut*>().isEmpty());
    const QStringList wanted = {"Ctrl+N", "Ctrl+O", "Ctrl+S", "Ctrl+Shift+S", "Ctrl+W", "Ctrl+E", "Ctrl+Q", "F5",
                                "Ctrl+9", "Ctrl+0", "Ctrl+=", "Ctrl+-", "Ctrl+U", "Ctrl+,", "Ctrl+P"};
    QStringList on_window;
    for (QAction* a : w.actions())
      if (!a->shortcut().isEmpty()) on_window << a->shortcut().toString();
    for (const QString& s : wanted) QVERIFY2(on_window.contains(s), qPrintable(s));
    // With all fifteen distinct wanted keys present, equal sizes also rule out extra or repeated
    // shortcuts.
    QCOMPARE(on_window.size(), wanted.size());

    QStringList menus;
    // The top-level menu titles must appear in exactly this order.
    for (QAction* m : w.menuBar()->actions()) menus << m->text();
    QCOMPARE(menus, QStringList({"文件", "视图", "音频", "设置", "演奏"}));
    // Information lines: disabled, not on the window.
    const bool ready = audio::is_available();
    QAction* deps = w.audio_line().deps_action();
    QCOMPARE(deps->text(), QString::fromStdString(audio_deps_line(ready).text));
    QVERIFY(!deps->isEnabled());
    QVERIFY(!w.actions().contains(deps));
    QCOMPARE(w.audio_line().analyze_action()->isEnabled(), ready);
    QVERIFY(w.score_play().play_action() != nullptr);
  }

  // The window's registry holds a handler for every Qt row of the command table and for
  // nothing else; with a note selected every command of the key help is enabled.
  void every_command_of_the_table_has_its_handler() {
    // A table row counts for this window if it belongs to the Qt window or has a Qt key form;
    // every such row must be registered.
    MainWindow w;
    MainWindowProbe p(w);
    const shell::CommandRegistry& commands = p.commands();
    std::set<std::string_view> rows;
    for (const shell::Command& c : shell::commands())
      if (c.in(shell::Window::qt) || !shell::key_forms(c, shell::Window::qt).empty()) {
        rows.insert(c.id);
        QVERIFY2(commands.registered(c.id), c.id.data());
      }
    // The reverse check: no registered id may lack a table row.
    for (std::string_view id : commands.ids()) QVERIFY2(rows.contains(id), std::string(id).c_str());

    p.editor()->setPlainText("1 2 3");
    p.refresh_now();
    p.preview()->clear_selection(false);
    // Without a selection, select_next is disabled, while pitch_up stays enabled.
    QVERIFY(!commands.enabled("select_next"));
    QVERIFY(commands.enabled("pitch_up"));  // answered with "pick a note first"
    p.preview()->set_selection_key(app::SelectionKey{1, 1}, true);
    for (const shell::KeyHelpItem& item : shell::preview_key_help_items(false))
      for (std::string_view ids = item.ids; !ids.empty();) {
        // find returns npos when no space is left; min clamps that to the size, so the last id is
        // taken whole.
        const std::size_t end = std::min(ids.find(' '), ids.size());
        QVERIFY2(commands.enabled(ids.substr(0, end)), std::string(ids.substr(0, end)).c_str());
        // Drops the id and its trailing space; min keeps the last step from going past the end.
        ids.remove_prefix(std::min(end + 1, ids.size()));
      }
  }

  // Without the audio components the menu line stays short; the command is in its tooltip.
  void the_missing_audio_line_keeps_the_menu_narrow() {
    // The missing-components line has a short fixed text, and the install hint is only in the
    // tooltip.
    const AudioDepsLine missing = audio_deps_line(false);
    QCOMPARE(QString::fromStdString(missing.text), QString("音频依赖：未安装（安装命令见提示）"));
    QVERIFY(missing.tooltip.find(audio::INSTALL_HINT) != std::string::npos);
    QMenu menu;
    // Measured with a default QMenu's font, the text must stay under 300 pixels.
    QVERIFY(menu.fontMetrics().horizontalAdvance(QString::fromStdString(missing.text)) < 300);
    QCOMPARE(QString::fromStdString(audio_deps_line(true).text), QString("音频依赖：已就绪"));
  }

  // Ctrl+E exports wherever the focus is: a line edit would otherwise take it as "end of line".
  void ctrl_e_exports_from_the_header_fields_data() {
    // Each row names the widget that has focus when Ctrl+E is pressed.
    QTest::addColumn<QString>("field");
    QTest::newRow("title") << "title";
    QTest::newRow("key") << "key";
    QTest::newRow("bpm") << "bpm";
    QTest::newRow("editor") << "editor";
  }
  void ctrl_e_exports_from_the_header_fields() {
    QFETCH(QString, field);
    // The recording prompter replaces real message boxes, so the export's complaint is counted
    // instead of shown.
    auto prompts = std::make_shared<RecordingPrompter>();
    set_prompter(prompts);
    MainWindow w;
    MainWindowProbe p(w);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // The window must be active for the key press to reach its shortcut actions.
    QApplication::setActiveWindow(&w);
    p.title_edit()->clear();  // the export stops at its first check, before writing anything
    QWidget* target = field == "title" ? static_cast<QWidget*>(p.title_edit())
                      : field == "key" ? static_cast<QWidget*>(p.key_edit())
                      : field == "bpm" ? static_cast<QWidget*>(p.bpm_edit())
                                       : static_cast<QWidget*>(p.editor());
    target->setFocus();
    QTRY_VERIFY(target->hasFocus());
    // Exactly one prompt means the export action ran once; a line edit keeping the key for itself
    // would leave none.
    QTest::keyClick(target, Qt::Key_E, Qt::ControlModifier);
    // The prompter is cleared before the checks, because a failing QCOMPARE returns early and
    // would leave the recorder installed for later tests.
    set_prompter(nullptr);
    QCOMPARE(prompts->asked.size(), std::size_t(1));
    QCOMPARE(QString::fromStdString(prompts->asked[0].title), QString("无法导出"));
  }

  // Five tabs fit the editor pane at the window's default size: none is cut at the left.
  void five_tabs_fit_at_the_default_size() {
    // Four new scores plus the initial untitled one make five tabs.
    MainWindow w;
    MainWindowProbe p(w);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    for (int i = 0; i < 4; ++i) p.new_score();
    // Pending layout events are processed so the tab geometry has settled before it is measured.
    QCoreApplication::processEvents();
    QCOMPARE(p.tab_bar()->count(), 5);
    // The first tab starting at 0 means the bar has not scrolled to make room.
    QCOMPARE(p.tab_bar()->tabRect(0).left(), 0);
    QVERIFY(p.tab_bar()->tabRect(4).right() < p.tab_bar()->width());
    // The tooltip holds the full tab name.
    QCOMPARE(p.tab_bar()->tabToolTip(0), QString("未命名"));
  }

  // Comparing cache keys holds only if icon() hands back the same icon for the same name, theme
  // and colour role; menu icons use ink, export uses accent, save uses ink.
  void theme_change_recolours_every_icon() {
    MainWindow w;
    MainWindowProbe p(w);
    p.apply_theme_id("paper");
    QVERIFY(!p.menu_icons().empty());
    for (const auto& [action, name] : p.menu_icons())
      QCOMPARE(action->icon().cacheKey(), icon(name, "paper", "ink").cacheKey());
    QCOMPARE(p.btn_export()->icon().cacheKey(), icon("export", "paper", "accent").cacheKey());
    QCOMPARE(p.btn_save()->icon().cacheKey(), icon("save", "paper", "ink").cacheKey());
  }

  // A sidebar box makes its list when it first opens: the list must look as one Qt made at
  // once, in the window's sheet and the box's font, also after a theme change.
  void a_sidebar_box_list_opens_as_an_eager_one_would() {
    MainWindow w;
    MainWindowProbe p(w);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QComboBox* box = p.density_box();
    // The eager box shares the lazy box's parent, so both inherit the same sheet and font.
    auto* eager = new QComboBox(box->parentWidget());
    eager->addItem(box->itemText(0));
    eager->view();  // Qt's own way: made at once
    eager->show();
    // The comparison runs twice, the second time after a theme switch, so a list opened after a
    // change is covered too.
    for (const char* theme : {"studio", "nocturne"}) {
      p.apply_theme_id(theme);
      auto look = [](QComboBox* b) {
        // For the lazy box, showPopup is what creates its list.
        b->showPopup();
        QAbstractItemView* list = b->view();
        // If the popup window never appears, a default-constructed tuple is returned.
        if (!QTest::qWaitForWindowExposed(list->window())) return std::tuple<QFont, QColor, QColor>{};
        // Font, base colour, and one sampled pixel near the popup's corner together catch
        // differences in style, palette and frame drawing.
        const auto seen = std::tuple{list->font(), list->palette().color(QPalette::Base),
                                     list->window()->grab().toImage().pixelColor(1, 1)};
        // The popup is hidden so the next theme's check opens it afresh.
        b->hidePopup();
        return seen;
      };
      QCOMPARE(look(box), look(eager));
    }
  }

  // guarded catches what a slot throws: later slots on the same signal still run, and the error
  // goes to stderr and to the log with its stack.
  void an_exception_in_a_slot_does_not_end_the_program() {
    MainWindow w;
    MainWindowProbe p(w);
    auto* button = new QPushButton("boom", &w);
    int after = 0;
    QObject::connect(button, &QPushButton::clicked, &w,
                     guarded([](bool) { throw numbra::ValueError("故意抛出的错误"); }));
    // Connected after the throwing slot, so its count shows that emission went on past the
    // exception.
    QObject::connect(button, &QPushButton::clicked, &w, [&] { ++after; });
    // Holds the last 8 log records, so the test can read what the guard logged.
    auto log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    numbra::add_log_handler(log);
    const std::string err = captured_stderr([&] {
      button->click();
      // A second, timer-driven throw; the 20 ms wait lets it fire inside the capture.
      QTimer::singleShot(0, &w, guarded([] { throw std::runtime_error("定时器里的错误"); }));
      QTest::qWait(20);
    });
    QCOMPARE(after, 1);  // the next slot of the same signal still ran
    QVERIFY2(err.find("故意抛出的错误") != std::string::npos, err.c_str());
    QVERIFY2(err.find("定时器里的错误") != std::string::npos, err.c_str());
    // Both reach the log, each with the stack it was caught at.
    numbra::remove_log_handler(log);
    // Exactly two records are logged, one per exception, in the order they were caught.
    const auto records = log->last_raw();
    QCOMPARE(records.size(), std::size_t{2});
    const std::string first(records[0].payload.data(), records[0].payload.size());
    // The record opens with a fixed prefix and the message on its own line, and then carries the
    // exception type with its message.
    QVERIFY2(first.starts_with("窗口事件处理出错：故意抛出的错误\n"), first.c_str());
    QVERIFY2(first.find("ValueError: 故意抛出的错误") != std::string::npos, first.c_str());
    QCOMPARE(records[0].level, spdlog::level::err);
    // The window still answers.
    p.set_status("还在");
    QCOMPARE(p.status_label()->text(), QString("还在"));
  }

  // A name typed without an extension is saved as a score file the open dialog lists.
  void save_dialog_adds_the_filters_extension() {
    // QTemporaryDir removes itself and its files when the test ends.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    struct Case {
      QString typed;
      QString saved;
    };
    // A typed name without an extension gets ".txt" from the filter; a name that already ends in
    // ".txt" is not given a second one.
    for (const Case& c : {Case{"曲谱二", "曲谱二.txt"}, Case{"三.txt", "三.txt"}}) {
      // Fires inside the save dialog's modal loop: it types the name and accepts as a user would.
      QTimer::singleShot(0, [&] {
        auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        // If the active modal widget is not a QFileDialog, there is nothing to drive, and the call
        // is left alone.
        if (!d) return;
        d->selectFile(c.typed);
        // accept is a slot, so it can be called by name through the meta-object system.
        QMetaObject::invokeMethod(d, "accept");
      });
      const std::optional<std::string> path =
          prompter().save_file({"另存为谱文件", dir.path().toStdString(), "文本文件 (*.txt)"});
      QVERIFY(path);
      QCOMPARE(QFileInfo(QString::fromStdString(*path)).fileName(), c.saved);
    }
  }

  // Last: it installs Qt's translations for the rest of the process. Every box reads as
  // its text says ("是：… 否：… 取消：…") and the file dialogs are Chinese, whatever the locale.
  void boxes_and_file_dialogs_speak_chinese() {
    // The C locale removes the environment's language from the picture, so the Chinese texts must
    // come from the window's own prompt code.
    QLocale::setDefault(QLocale::c());
    QStringList texts;
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      // Every button's text is collected before No is clicked; No is answered as PromptButton::no.
      for (QAbstractButton* b : box->buttons()) texts << b->text();
      box->button(QMessageBox::No)->click();
    });
    const PromptButton answer = prompter().message(
        {PromptKind::question, "关闭曲谱", "是：保存 · 否：不保存 · 取消：不关闭",
         {PromptButton::yes, PromptButton::no, PromptButton::cancel}, PromptButton::cancel});
    QCOMPARE(answer, PromptButton::no);
    // Both lists are sorted because the button order depends on the platform style.
    texts.sort();
    QStringList wanted = {"是", "否", "取消"};
    wanted.sort();
    QCOMPARE(texts, wanted);

    QVERIFY(install_chinese_translations());
    QFileDialog dialog(nullptr, "另存为谱文件");
    // A non-native dialog is built from Qt widgets, so its labels and buttons can be found and
    // read.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    QStringList labels;
    for (QLabel* l : dialog.findChildren<QLabel*>()) labels << l->text();
    // The labels are joined so one check can look across all of them, and the same string is
    // printed if it fails.
    QVERIFY2(labels.join("|").contains("查找范围"), qPrintable(labels.join("|")));
    QVERIFY2(labels.join("|").contains("文件名"), qPrintable(labels.join("|")));
    auto* buttons = dialog.findChild<QDialogButtonBox*>();
    QVERIFY(buttons);
    QVERIFY(buttons->button(QDialogButtonBox::Save)->text().contains("保存"));
  }
};

// QTEST_MAIN creates the QApplication and runs the private slots in declaration order, feeding
// each test the rows of its _data function.
QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
