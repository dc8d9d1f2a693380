// Documents and tabs of the main window: draft recovery, new, open, save, close, autosave
// and the exit prompt, with every box and file dialog answered by a scripted prompter.
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QLabel>
#include <QLineEdit>
#include <QTabBar>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <deque>
#include <thread>
#include <filesystem>
#include <fstream>
#include <memory>

#include "numbra/app/preview.h"
#include "numbra/config/config.h"
#include "numbra/support/ending.h"
#include "numbra/shell/status.h"
#include "numbra/support/json.h"
#include "numbra/ui_qt/main_window.h"
#include "numbra/ui_qt/main_window_probe.h"
#include "numbra/ui_qt/preview_view.h"
#include "numbra/ui_qt/prompts.h"
#include "numbra/ui_qt/score_editor.h"
#include "tests/fixtures/test_support.h"

using namespace numbra;
using namespace numbra::ui_qt;
namespace fs = std::filesystem;

namespace {

using test_support::slurp;

class ScriptedPrompter final : public Prompter {
 public:
  std::deque<PromptButton> answers;
  std::deque<std::optional<std::string>> files;
  std::vector<MessagePrompt> asked;
  std::vector<FilePrompt> dialogs;

  PromptButton message(const MessagePrompt& p) override {
    asked.push_back(p);
    if (answers.empty()) return p.buttons.back();
    const PromptButton b = answers.front();
    answers.pop_front();
    return b;
  }
  std::optional<std::string> open_file(const FilePrompt& p) override { return next_file(p); }
  std::optional<std::string> save_file(const FilePrompt& p) override { return next_file(p); }
  bool open_folder(const std::string& path) override {
    opened.push_back(path);
    return folders_open;
  }
  std::vector<std::string> opened;
  bool folders_open = true;  // false: a system without xdg-open

 private:
  std::optional<std::string> next_file(const FilePrompt& p) {
    dialogs.push_back(p);
    if (files.empty()) return std::nullopt;
    auto f = files.front();
    files.pop_front();
    return f;
  }
};

QStringList tab_texts(MainWindow& w) {
  QStringList out;
  for (int i = 0; i < MainWindowProbe(w).tab_bar()->count(); ++i) out << MainWindowProbe(w).tab_bar()->tabText(i);
  return out;
}

void type_at_end(MainWindow& w, const QString& text) {
  QTextCursor c = MainWindowProbe(w).editor()->textCursor();
  c.movePosition(QTextCursor::End);
  MainWindowProbe(w).editor()->setTextCursor(c);
  QTest::keyClicks(MainWindowProbe(w).editor(), text);
}

// Past the debounce of the refresh that a change scheduled, on the window's own timer.
void wait_for_the_refresh(MainWindow& w) {
  QTest::qWait(app::DEBOUNCE_MS + 120);
  QVERIFY(!MainWindowProbe(w).preview_timer()->isActive());
}

using Step = std::function<void(MainWindow&)>;

}  // namespace

Q_DECLARE_METATYPE(Step)

class DocumentsTest : public QObject {
  Q_OBJECT

  std::unique_ptr<test_support::TempDir> dir_;
  std::unique_ptr<test_support::ScopedEnv> env_;
  std::shared_ptr<ScriptedPrompter> prompts_;

  fs::path draft_path() const { return dir_->path() / "autosave" / "draft.json"; }
  void write_draft(const std::string& text) {
    fs::create_directories(draft_path().parent_path());
    std::ofstream(draft_path(), std::ios::binary) << text;
  }
  std::string score_file(const std::string& name, const std::string& title) {
    const std::string path = dir_->file(name);
    std::ofstream(path, std::ios::binary) << title << "\n曲调:G\n\n1 2 3 | 4 5 6\n";
    return path;
  }

 private Q_SLOTS:
  void init() {
    dir_ = std::make_unique<test_support::TempDir>();
    env_ = std::make_unique<test_support::ScopedEnv>("NUMBRA_USER_DIR", dir_->path().string());
    prompts_ = std::make_shared<ScriptedPrompter>();
    set_prompter(prompts_);
  }
  void cleanup() {
    set_prompter(nullptr);
    env_.reset();
    dir_.reset();
  }

  void draft_recovery_restores_the_first_five_as_unsaved() {
    std::string docs;
    for (int i = 1; i <= 7; ++i) {
      if (!docs.empty()) docs += ",";
      docs += i == 2 ? "\"not an object\"" : "{\"title\": \"曲" + std::to_string(i) + "\", \"body\": \"1 2\", \"dirty\": false}";
    }
    write_draft("{\"version\": 4, \"active_index\": 9, \"documents\": [" + docs + "]}");
    prompts_->answers = {PromptButton::yes};
    MainWindow w;
    MainWindowProbe p(w);
    QCOMPARE(prompts_->asked.size(), std::size_t(1));
    QCOMPARE(QString::fromStdString(prompts_->asked[0].text),
             QString("发现未保存草稿（7 份）。是否恢复？\n一次最多打开 5 份：先恢复前 5 份，其余 2 份留到下次启动再恢复。"));
    QCOMPARE(tab_texts(w), QStringList({"曲1 *", "曲3 *", "曲4 *", "曲5 *"}));
    QCOMPARE(p.tab_bar()->currentIndex(), 3);  // index 9 clamped
    QCOMPARE(p.title_edit()->text(), QString("曲5"));
    QCOMPARE(p.status_label()->text(), QString("已恢复自动保存草稿"));
    QCOMPARE(w.windowTitle(), QString("未命名曲谱 * (4/4) — Vellastro"));
  }

  // What start-up found damaged is said on the status line, as an error that holds: a draft
  // set aside with what could be read of it, and a settings file whose preferences are lost.
  void start_up_says_what_it_found_damaged() {
    const std::string whole =
        R"({"version": 4, "active_index": 0, "documents": [{"title": "甲", "body": "1 2"}, {"title": "乙", "body": "3 4"}]})";
    write_draft(whole.substr(0, whole.find("乙")));  // cut off in the second entry
    std::ofstream(dir_->path() / "settings.json", std::ios::binary) << "{\"page\": ";
    prompts_->answers = {PromptButton::yes};
    {
      MainWindow w;
      MainWindowProbe p(w);
      QCOMPARE(tab_texts(w), QStringList({"甲 *"}));
      const std::string bad = draft_path().string() + ".bad";
      QCOMPARE(p.status_label()->text(),
               QString::fromStdString("草稿文件已损坏，已另存为 draft.json.bad；能读出的 1 份已恢复 · "
                                      "设置文件已损坏，现用默认设置；原文件保存时另存为 .bad 文件"));
      QVERIFY(p.status_is_error());
      QCOMPARE(slurp(bad), whole.substr(0, whole.find("乙")));
      MainWindowProbe(w).autosave_tick();
      QCOMPARE(slurp(bad), whole.substr(0, whole.find("乙")));
    }
    // Garbage, in another user folder: nothing to offer, nothing asked, still said.
    const fs::path other = dir_->path() / "other";
    test_support::ScopedEnv user("NUMBRA_USER_DIR", other.string());
    fs::create_directories(other / "autosave");
    std::ofstream(other / "autosave" / "draft.json", std::ios::binary) << "\x01 not json";
    prompts_->asked.clear();
    MainWindow w;
    QVERIFY(prompts_->asked.empty());
    QCOMPARE(MainWindowProbe(w).status_label()->text(),
             QString("草稿文件已损坏，已另存为 draft.json.bad"));
    QVERIFY(fs::exists(other / "autosave" / "draft.json.bad"));
  }

  void declined_draft_is_deleted() {
    write_draft(R"({"version": 4, "documents": [{"title": "x", "body": "1 2"}]})");
    prompts_->answers = {PromptButton::no};
    MainWindow w;
    QVERIFY(!fs::exists(draft_path()));
    QCOMPARE(tab_texts(w), QStringList({"未命名"}));
  }

  // Closing the recovery question or pressing Escape puts it off: the draft stays for the
  // next start, and the window's own work goes to a draft of its own beside it.
  void a_recovery_question_put_off_keeps_the_draft() {
    const std::string text = R"({"version": 4, "documents": [{"title": "x", "body": "1 2"}]})";
    write_draft(text);
    set_prompter(nullptr);  // the toolkit's own box, answered by Escape
    bool escaped = false;
    QTimer::singleShot(200, [&] {
      if (QWidget* box = QApplication::activeModalWidget()) {
        QTest::keyClick(box, Qt::Key_Escape);
        escaped = true;
      }
    });
    MainWindow w;
    QVERIFY(escaped);
    MainWindowProbe p(w);
    QCOMPARE(tab_texts(w), QStringList({"未命名"}));
    QCOMPARE(slurp(draft_path()), text);
    type_at_end(w, "5");
    p.autosave_tick();
    QCOMPARE(slurp(draft_path()), text);
    const fs::path own = draft_path().parent_path() / "draft-2.json";
    QVERIFY(fs::exists(own));
    QVERIFY(slurp(own).find("\"title\": \"未命名\"") != std::string::npos);
  }

  // Two windows killed with three tabs each: the next start names all six, opens five and
  // keeps the sixth in a draft of its own that the start after it offers.
  void two_orphaned_drafts_are_offered_whole() {
    const auto entries = [](const std::string& t) {
      std::string out;
      for (int i = 1; i <= 3; ++i)
        out += (i > 1 ? "," : "") + std::string("{\"title\": \"") + t + std::to_string(i) + "\", \"body\": \"1 2\"}";
      return "{\"version\": 4, \"saved_at\": \"2026-12-16 09:00:00\", \"documents\": [" + out + "]}";
    };
    write_draft(entries("甲"));
    std::ofstream(draft_path().parent_path() / "draft-2.json", std::ios::binary) << entries("乙");
    prompts_->answers = {PromptButton::yes};
    MainWindow w;
    QCOMPARE(QString::fromStdString(prompts_->asked.at(0).text),
             QString("发现未保存草稿（6 份）。是否恢复？\n一次最多打开 5 份：先恢复前 5 份，其余 1 份留到下次启动再恢复。"));
    QCOMPARE(tab_texts(w), QStringList({"甲1 *", "甲2 *", "甲3 *", "乙1 *", "乙2 *"}));
    MainWindowProbe(w).autosave_tick();
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(draft_path().parent_path()))
      if (e.path().extension() == ".json") left.push_back(slurp(e.path()));
    QCOMPARE(left.size(), std::size_t(2));
    const std::string own = slurp(draft_path());
    QVERIFY(own.find("乙2") != std::string::npos && own.find("乙3") == std::string::npos);
    const std::string& rest = left[0] == own ? left[1] : left[0];
    QVERIFY(rest.find("乙3") != std::string::npos && rest.find("乙2") == std::string::npos);
  }

  // The watcher of a termination signal (SIGTERM, SIGHUP) asks the window for its drafts
  // before the process ends: written on the window's own thread, forced, before any tick.
  void an_ending_signal_writes_the_drafts_first() {
    auto w = std::make_unique<MainWindow>();
    type_at_end(*w, "5");
    QVERIFY(!fs::exists(draft_path()));
    std::atomic<bool> finished{false}, in_time{false};
    std::thread watcher([&] {
      in_time = ending::run_end_work(std::chrono::seconds(5));
      finished = true;
    });
    const bool done = QTest::qWaitFor([&] { return finished.load(); }, 6000);
    watcher.join();
    QVERIFY(done && in_time);
    QVERIFY(fs::exists(draft_path()));
    QVERIFY(slurp(draft_path()).find("\"dirty\": true") != std::string::npos);
    w.reset();
    QVERIFY(ending::run_end_work(std::chrono::milliseconds(100)));  // a window gone is not waited for
  }

  void typing_and_deleting_clears_the_dirty_mark() {
    MainWindow w;
    MainWindowProbe p(w);
    type_at_end(w, "5");
    QCOMPARE(tab_texts(w), QStringList({"未命名 *"}));
    QCOMPARE(p.file_title()->text(), QString("未命名曲谱 *"));
    QTest::keyClick(p.editor(), Qt::Key_Backspace);
    QCOMPARE(tab_texts(w), QStringList({"未命名"}));
    QCOMPARE(w.windowTitle(), QString("未命名曲谱 — Vellastro"));
  }

  void the_sixth_score_is_refused_unless_a_blank_tab_takes_it() {
    MainWindow w;
    MainWindowProbe p(w);
    const std::string a = score_file("a.txt", "甲");
    prompts_->files = {a};
    p.open_score();  // replaces the untouched default tab
    QCOMPARE(tab_texts(w), QStringList({"a.txt"}));
    QCOMPARE(p.key_edit()->text(), QString("G"));
    for (int i = 0; i < 4; ++i) p.new_score();
    QCOMPARE(p.tab_bar()->count(), 5);
    p.new_score();
    QCOMPARE(QString::fromStdString(prompts_->asked.back().title), QString("无法新建"));
    QCOMPARE(QString::fromStdString(prompts_->asked.back().text), QString("最多同时打开 5 张简谱，请先关闭不需要的曲谱。"));
    // The first untouched default tab takes an opened file.
    prompts_->files = {score_file("b.txt", "乙")};
    p.open_score();
    QCOMPARE(p.tab_bar()->count(), 5);
    QCOMPARE(p.tab_bar()->tabText(1), QString("b.txt"));
    QCOMPARE(p.tab_bar()->currentIndex(), 1);
    // Opening a file that is already open switches to it.
    prompts_->files = {a};
    p.open_score();
    QCOMPARE(p.tab_bar()->currentIndex(), 0);
    QCOMPARE(p.status_label()->text(), QString("已切换到：%1").arg(QString::fromStdString(a)));
    // Now every tab is taken: a sixth file is refused.
    for (int i = 2; i < 5; ++i) {
      p.tab_bar()->setCurrentIndex(i);
      type_at_end(w, "1");
    }
    prompts_->files = {score_file("c.txt", "丙")};
    p.open_score();
    QCOMPARE(QString::fromStdString(prompts_->asked.back().title), QString("无法打开"));
  }

  // A recording picked in 打开谱文件 is named for what it is, with the way to analyse it.
  void opening_a_recording_points_to_the_analysis() {
    MainWindow w;
    MainWindowProbe p(w);
    const std::string wav = dir_->file("take.wav");
    std::ofstream(wav, std::ios::binary) << "RIFF";
    prompts_->files = {wav};
    p.open_score();
    QCOMPARE(prompts_->asked.size(), std::size_t(1));
    QCOMPARE(QString::fromStdString(prompts_->asked.back().title), QString("无法打开"));
    QCOMPARE(QString::fromStdString(prompts_->asked.back().text),
             QString("「take.wav」是音频文件，不是谱文件。\n要从录音生成简谱，请用「分析音频文件」（Ctrl+U）。"));
    QCOMPARE(p.tab_bar()->count(), 1);
  }

  void save_normalises_the_header_and_refuses_a_file_of_another_tab() {
    MainWindow w;
    MainWindowProbe p(w);
    p.title_edit()->setText("  小星星 ");
    p.key_edit()->setText("bb");
    const std::string path = dir_->file("star.txt");
    prompts_->files = {path};
    p.save_score();  // no file yet: save as
    QCOMPARE(slurp(path), std::string("小星星\n曲调:bB\n\n1 2 3 4 | 5 6 7 1\n"));
    QCOMPARE(p.key_edit()->text(), QString("bB"));
    QCOMPARE(p.title_edit()->text(), QString("小星星"));
    QCOMPARE(tab_texts(w), QStringList({"star.txt"}));
    QCOMPARE(p.status_label()->text(), QString("已保存：%1").arg(QString::fromStdString(path)));

    p.new_score();
    p.title_edit()->setText("另一首");
    prompts_->files = {path};
    p.save_score_as();
    QCOMPARE(QString::fromStdString(prompts_->asked.back().title), QString("无法保存"));
    QCOMPARE(slurp(path), std::string("小星星\n曲调:bB\n\n1 2 3 4 | 5 6 7 1\n"));

    p.key_edit()->setText("#");
    p.save_score();
    QCOMPARE(QString::fromStdString(prompts_->asked.back().text), QString("请输入完整曲调，例如 C、#F、bB"));
    p.title_edit()->setText(" ");
    p.save_score_as();
    QCOMPARE(QString::fromStdString(prompts_->asked.back().text), QString("请先填写曲名"));
  }

  void closing_asks_for_unsaved_scores_and_leaves_a_blank_tab() {
    MainWindow w;
    MainWindowProbe p(w);
    p.new_score();
    type_at_end(w, "5");
    prompts_->answers = {PromptButton::cancel};
    p.close_tab_at(1);
    QCOMPARE(p.tab_bar()->count(), 2);
    QVERIFY(QString::fromStdString(prompts_->asked.back().text).startsWith("「未命名」尚未保存，是否先保存？"));
    prompts_->answers = {PromptButton::no};
    p.close_active_score();
    QCOMPARE(p.status_label()->text(), QString("已关闭：未命名"));
    QCOMPARE(p.tab_bar()->count(), 1);
    const std::size_t asked = prompts_->asked.size();
    p.close_active_score();  // clean: no question, a fresh default tab
    QCOMPARE(prompts_->asked.size(), asked);
    QCOMPARE(tab_texts(w), QStringList({"未命名"}));
    QCOMPARE(p.editor()->toPlainText(), QString("1 2 3 4 | 5 6 7 1\n"));
  }

  void export_writes_both_schemes_and_asks_before_overwriting() {
    MainWindow w;
    MainWindowProbe p(w);
    const std::string title = "导出测试 " + std::to_string(::getpid());
    p.title_edit()->setText(QString::fromStdString(title));
    const fs::path folder = numbra::image_dir();
    auto cleanup = [&] {
      for (const char* suffix : {"", "_1"})
        for (const char* scheme : {"white", "black"}) fs::remove(folder / (title + suffix + "_" + scheme + ".png"));
    };
    cleanup();
    prompts_->answers = {PromptButton::no};  // do not open the folder
    p.export_images();
    QVERIFY(fs::exists(folder / (title + "_white.png")));
    QVERIFY(fs::exists(folder / (title + "_black.png")));
    QCOMPARE(p.status_label()->text(), QString::fromStdString("已导出：" + title + "_white.png、" + title + "_black.png"));
    QCOMPARE(QString::fromStdString(prompts_->asked.back().title), QString("导出完成"));
    // Again: "no" at the overwrite question writes beside the first under "_1".
    prompts_->answers = {PromptButton::no, PromptButton::yes};
    p.export_images();
    QCOMPARE(QString::fromStdString(prompts_->asked[prompts_->asked.size() - 2].title), QString("文件已存在"));
    QVERIFY(fs::exists(folder / (title + "_1_white.png")));
    QCOMPARE(prompts_->opened, std::vector<std::string>{fs::absolute(folder).lexically_normal().string()});
    prompts_->answers = {PromptButton::cancel};
    p.export_images();
    QCOMPARE(p.status_label()->text(), QString("已取消导出"));
    // A system that takes no folder: the status line says so, with the folder to go to.
    prompts_->folders_open = false;
    prompts_->answers = {PromptButton::yes, PromptButton::yes};  // overwrite, then open
    p.export_images();
    QCOMPARE(p.status_label()->text(),
             QString::fromStdString("没能在文件管理器里打开文件夹（系统里没有可用的 xdg-open）：" +
                                    fs::absolute(folder).lexically_normal().string()));
    cleanup();
    // A lyric line first is refused by the strict parse, though the preview draws the rest.
    p.editor()->setPlainText("啦啦啦\n1 2 3");
    p.export_images();
    QCOMPARE(QString::fromStdString(prompts_->asked.back().title), QString("谱面有误"));
  }

  // What an action reports stays on the line through the refresh its own change scheduled;
  // the user's next edit brings the summary back.
  void an_outcome_outlives_the_refresh_it_scheduled_data() {
    QTest::addColumn<Step>("act");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("new") << Step([](MainWindow& w) { MainWindowProbe(w).new_score(); }) << "● 新建曲谱";
    QTest::newRow("close") << Step([](MainWindow& w) {
      MainWindowProbe(w).new_score();
      MainWindowProbe(w).close_active_score();
    }) << "已关闭：未命名";
    QTest::newRow("save after typing") << Step([this](MainWindow& w) {
      prompts_->files = {dir_->file("保存.txt")};
      type_at_end(w, " 5");
      MainWindowProbe(w).save_score();
    }) << "已保存：";
  }
  void an_outcome_outlives_the_refresh_it_scheduled() {
    QFETCH(Step, act);
    QFETCH(QString, outcome);
    MainWindow w;
    MainWindowProbe p(w);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    wait_for_the_refresh(w);
    act(w);
    const QString shown = p.status_label()->text();
    QVERIFY2(shown.startsWith(outcome), qPrintable(shown));
    wait_for_the_refresh(w);
    QCOMPARE(p.status_label()->text(), shown);
    QVERIFY(!p.status_is_error());
    type_at_end(w, " 1");
    wait_for_the_refresh(w);
    QVERIFY2(p.status_label()->text().contains(" 行 · 约 "), qPrintable(p.status_label()->text()));
  }

  void a_restored_draft_is_announced_past_the_first_refresh() {
    write_draft(R"({"version": 4, "documents": [{"title": "曲", "body": "1 2", "dirty": true}]})");
    prompts_->answers = {PromptButton::yes};
    MainWindow w;
    MainWindowProbe p(w);
    wait_for_the_refresh(w);
    QCOMPARE(p.status_label()->text(), QString("已恢复自动保存草稿"));
  }

  // An error the refresh finds still wins over the outcome.
  void an_opened_score_with_an_error_shows_the_error() {
    const std::string path = dir_->file("坏.txt");
    std::ofstream(path, std::ios::binary) << "坏\n\n1 2 3 | 4 5 x\n";
    prompts_->files = {path};
    MainWindow w;
    MainWindowProbe p(w);
    p.open_score();
    QVERIFY(p.status_label()->text().startsWith("已打开："));
    wait_for_the_refresh(w);
    QVERIFY(p.status_is_error());
    QVERIFY2(p.status_label()->text().contains("处错误"), qPrintable(p.status_label()->text()));
  }

  // A refresh still on the worker when the tab changes is of the other tab: neither its
  // pages nor its status land over the tab now shown.
  void a_refresh_of_the_tab_left_behind_never_lands() {
    MainWindow w;
    MainWindowProbe p(w);
    wait_for_the_refresh(w);
    p.new_score();
    p.editor()->setPlainText("1 2 3 | 4 5 x");  // an error the refresh would report
    p.start_preview_refresh();
    p.on_tab_changed(0);
    p.preview_timer()->stop();  // the new tab's own refresh waits
    QTRY_VERIFY(!p.preview_refresh_pending());  // the worker is done, its result dropped
    QCoreApplication::processEvents();
    QVERIFY2(!p.status_is_error(), qPrintable(p.status_label()->text()));
    QVERIFY(!p.status_label()->text().contains("处错误"));
  }

  // Export started from the preview: the answer to the overwrite box is what the line says
  // once the focus is back, not the preview's key help.
  void a_cancelled_export_from_the_preview_is_not_covered_by_the_key_help() {
    MainWindow w;
    MainWindowProbe p(w);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QApplication::setActiveWindow(&w);
    const std::string title = "键帮测试 " + std::to_string(::getpid());
    p.title_edit()->setText(QString::fromStdString(title));
    const fs::path folder = numbra::image_dir();
    prompts_->answers = {PromptButton::no};
    p.export_images();  // the first images, so that the second export asks
    p.refresh_now();
    p.preview()->setFocus(Qt::MouseFocusReason);
    QTRY_VERIFY(p.preview()->hasFocus());
    p.preview()->set_selection_key(app::SelectionKey{1, 0}, true);
    QTRY_COMPARE(p.status_label()->text(), QString(PREVIEW_SHORTCUT_HINT));

    set_prompter(nullptr);  // the toolkit's own box, answered "取消"
    QTimer::singleShot(50, [] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box) box->button(QMessageBox::Cancel)->click();
    });
    QTest::keyClick(p.preview(), Qt::Key_E, Qt::ControlModifier);
    QTest::qWait(100);
    for (const char* scheme : {"white", "black"}) fs::remove(folder / (title + "_" + scheme + ".png"));
    // The box is gone and the window is active again, as a window manager hands it back.
    w.activateWindow();
    QTRY_VERIFY(p.preview()->hasFocus());
    QTest::qWait(20);
    QCOMPARE(p.status_label()->text(), QString("已取消导出"));
  }

  // The notice follows what the line says; a draft that cannot be written is reported once,
  // without a box, holds against refreshes and ends with the next write that works.
  void autosave_keeps_the_outcome_and_reports_a_failed_write() {
    MainWindow w;
    MainWindowProbe p(w);
    type_at_end(w, "5");
    p.refresh_now();
    p.set_status("已插入空小节：0 0 0（3/4）");
    p.autosave_tick();
    QCOMPARE(p.status_label()->text(), QString("已插入空小节：0 0 0（3/4） · ✓ 草稿已自动保存"));

    // The autosave folder turns into a file: no draft can be written there.
    const fs::path folder = draft_path().parent_path();
    fs::remove_all(folder);
    std::ofstream(folder) << "x";
    const QString failed = QString::fromUtf8(shell::AUTOSAVE_FAILED_STATUS.data());
    for (const char* typed : {"6", "7"}) {
      type_at_end(w, typed);
      p.autosave_tick();
      QCOMPARE(p.status_label()->text(), failed);
      QVERIFY(p.status_is_error());
      p.refresh_now();
      QCOMPARE(p.status_label()->text(), failed);
    }
    QVERIFY(prompts_->asked.empty());
    fs::remove(folder);
    fs::create_directories(folder);
    p.autosave_tick();
    QCOMPARE(p.status_label()->text(), QString("✓ 草稿已自动保存"));
    QVERIFY(!p.status_is_error());
    QVERIFY(fs::exists(draft_path()));
  }

  // A score error that a failed autosave covered, or found while the failure held the line,
  // shows again once a write works: the chips alone would not say the score is wrong.
  void a_score_error_returns_when_the_autosave_failure_clears() {
    MainWindow w;
    MainWindowProbe p(w);
    p.editor()->setPlainText("1 2 3 4 | 5 6 7 1\n1 2 | x 3 4");
    p.refresh_now();
    QVERIFY2(p.status_label()->text().startsWith("1 处错误 · "), qPrintable(p.status_label()->text()));
    const fs::path folder = draft_path().parent_path();
    fs::remove_all(folder);
    std::ofstream(folder) << "x";
    p.autosave_tick();
    QCOMPARE(p.status_label()->text(), QString::fromUtf8(shell::AUTOSAVE_FAILED_STATUS.data()));
    p.editor()->setPlainText("1 2 3 4 | 5 6 7 1\n1 2 | x 3 4 5");
    p.refresh_now();
    QCOMPARE(p.status_label()->text(), QString::fromUtf8(shell::AUTOSAVE_FAILED_STATUS.data()));
    fs::remove(folder);
    fs::create_directories(folder);
    p.autosave_tick();
    QVERIFY(fs::exists(draft_path()));
    QVERIFY(p.status_is_error());
    QVERIFY2(p.status_label()->text().startsWith("1 处错误 · "), qPrintable(p.status_label()->text()));
  }

  void autosave_and_exit_prompt() {
    auto w = std::make_unique<MainWindow>();
    MainWindowProbe p(*w);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    p.autosave_tick();
    QVERIFY(!fs::exists(draft_path()));  // nothing unsaved
    type_at_end(*w, "5");
    p.autosave_tick();
    QVERIFY(fs::exists(draft_path()));
    QVERIFY(p.status_label()->text().endsWith(QString(" · ✓ 草稿已自动保存")));
    const json::Json draft = json::Json::parse(slurp(draft_path()));
    QCOMPARE(draft.at("version").get<int>(), 4);
    QCOMPARE(draft.at("documents").at(0).at("body").get<std::string>(), std::string("1 2 3 4 | 5 6 7 1\n5"));

    prompts_->answers = {PromptButton::cancel};
    QVERIFY(!w->close());
    QVERIFY(w->isVisible());
    QCOMPARE(QString::fromStdString(prompts_->asked.back().text), QString("还有未保存的曲谱。退出前写入草稿？"));
    prompts_->answers = {PromptButton::no};
    QVERIFY(w->close());
    QVERIFY(!fs::exists(draft_path()));  // "no" gives the changes up
  }

  // The first keys typed into a new window are notes in the score, not a press of the
  // first button in the tab order.
  void the_window_opens_with_the_keys_in_the_editor() {
    MainWindow w;
    MainWindowProbe p(w);
    w.show();
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QTRY_VERIFY(p.editor()->hasFocus());
    QString expected = p.editor()->toPlainText();
    expected.insert(p.editor()->textCursor().position(), "5 5");
    QTest::keyClicks(QApplication::focusWidget(), "5 5");
    QCOMPARE(p.editor()->toPlainText(), expected);
    QVERIFY(prompts_->dialogs.empty());
  }

  // A click on a button or a box leaves the keys in the editor or the preview, so typed
  // notes land in the score and Space never presses the button again.
  void a_click_on_a_button_leaves_the_keys_where_they_were() {
    MainWindow w;
    MainWindowProbe p(w);
    w.show();
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    const std::string path = dir_->file("kept.txt");
    prompts_->files = {path};
    p.editor()->setPlainText("1 2 3 4 |");
    p.editor()->moveCursor(QTextCursor::End);
    p.editor()->setFocus();
    QTRY_VERIFY(p.editor()->hasFocus());
    QTest::mouseClick(p.btn_save(), Qt::LeftButton);
    QVERIFY(fs::exists(path));
    QVERIFY(p.editor()->hasFocus());
    QTest::keyClicks(QApplication::focusWidget(), "5 5");
    QCOMPARE(p.editor()->toPlainText(), QString("1 2 3 4 |5 5"));
    QCOMPARE(prompts_->dialogs.size(), std::size_t(1));  // Space did not save again

    // With a note picked in the preview, a sidebar box keeps the keys there.
    p.refresh_now();
    p.preview()->set_selection_key(app::SelectionKey{1, 0});
    p.preview()->setFocus();
    QTRY_VERIFY(p.preview()->hasFocus());
    QTest::mouseClick(p.advance_check(), Qt::LeftButton, {}, QPoint(8, p.advance_check()->height() / 2));
    QVERIFY(p.advance_check()->isChecked());
    QVERIFY2(p.preview()->hasFocus(), QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "none");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
    QCOMPARE(p.editor()->toPlainText(), QString("2 2 3 4 |5 5"));

    // Every button and box of the window itself leaves the keys alone on a click.
    QStringList taking;
    for (QWidget* c : w.findChildren<QWidget*>()) {
      if (!qobject_cast<QAbstractButton*>(c) && !qobject_cast<QComboBox*>(c) && !qobject_cast<QScrollArea*>(c)) continue;
      if (c->window() != &w || !c->isVisibleTo(&w)) continue;
      if (c->focusPolicy() & Qt::ClickFocus) taking << c->metaObject()->className() + QString(" ") + c->objectName();
    }
    QVERIFY2(taking.isEmpty(), qPrintable(taking.join(", ")));
  }

};

QTEST_MAIN(DocumentsTest)
#include "documents_test.moc"
