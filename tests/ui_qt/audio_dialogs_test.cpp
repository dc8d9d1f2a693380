// The audio analysis and draft dialogs inside the window: drops, the analysis card and its
// fill, drafting through the stub transcription engine, insertion and every way of closing.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextLayout>
#include <QtTest>

#include <fmt/format.h>

#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "numbra/app/playback.h"
#include "numbra/audio/front/uihelpers.h"
#include "numbra/config/config.h"
#include "numbra/shell/audio_results.h"
#include "numbra/support/json.h"
#include "numbra/ui_qt/analysis_dialog.h"
#include "numbra/ui_qt/audio_dialogs_probe.h"
#include "numbra/ui_qt/audio_line.h"
#include "numbra/ui_qt/dialog_parts.h"
#include "numbra/ui_qt/draft_dialog.h"
#include "numbra/ui_qt/main_window.h"
#include "numbra/ui_qt/main_window_probe.h"
#include "numbra/ui_qt/preview_view.h"
#include "numbra/ui_qt/prompts.h"
#include "numbra/ui_qt/score_editor.h"
#include "numbra/ui_qt/waveform_view.h"
#include "tests/fixtures/synth.h"
#include "tests/fixtures/test_support.h"
#include "tests/fixtures/xdnd_drag.h"

using namespace numbra;
using namespace numbra::ui_qt;
using numbra::json::Json;
using test_support::ScopedEnv;
using test_support::TempDir;

namespace {

using test_support::slurp;

class ScriptedPrompter final : public Prompter {
 public:
  std::deque<PromptButton> answers;
  std::vector<MessagePrompt> asked;
  PromptButton message(const MessagePrompt& p) override {
    asked.push_back(p);
    if (answers.empty()) return p.buttons.back();
    const PromptButton b = answers.front();
    answers.pop_front();
    return b;
  }
  std::deque<std::string> files;
  std::vector<FilePrompt> dialogs;
  std::optional<std::string> open_file(const FilePrompt& p) override {
    dialogs.push_back(p);
    if (files.empty()) return std::nullopt;
    std::string f = files.front();
    files.pop_front();
    return f;
  }
  std::optional<std::string> save_file(const FilePrompt&) override { return std::nullopt; }
  bool open_folder(const std::string&) override { return true; }
};

// Sends a drag enter and a drop carrying the files to a widget; true when the enter was
// accepted. The source proposes a move (Shift held), as a file manager may: a window that
// took it would have the file deleted, so every taken drag and drop must answer copy.
bool drop_on(QWidget* target, const std::vector<std::string>& paths) {
  QMimeData mime;
  QList<QUrl> urls;
  for (const std::string& p : paths) urls << QUrl::fromLocalFile(QString::fromStdString(p));
  mime.setUrls(urls);
  const Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction;
  QDragEnterEvent enter(QPoint(5, 5), offered, &mime, Qt::LeftButton, Qt::ShiftModifier);
  QApplication::sendEvent(target, &enter);
  QDragMoveEvent move(QPoint(6, 6), offered, &mime, Qt::LeftButton, Qt::ShiftModifier);
  QApplication::sendEvent(target, &move);
  QDropEvent drop(QPointF(6, 6), offered, &mime, Qt::LeftButton, Qt::ShiftModifier);
  QApplication::sendEvent(target, &drop);
  for (const QDropEvent* e : std::initializer_list<const QDropEvent*>{&enter, &move, &drop})
    if (e->isAccepted() && e->dropAction() != Qt::CopyAction) QTest::qFail("a drop is taken as a move", __FILE__, __LINE__);
  return enter.isAccepted();
}

std::string status_of(MainWindow& w) { return MainWindowProbe(w).status_label()->text().toStdString(); }

// Stub engine notes: quarter notes at 120 BPM from 1 s on.
Json stub_reply(const std::vector<int>& midis) {
  Json r{{"version", 1}, {"notes", Json::array()}};
  double t = 1.0;
  for (int m : midis) {
    r["notes"].push_back({{"onset", t}, {"offset", t + 0.45}, {"midi", m}, {"velocity", 90}, {"confidence", 0.9}});
    t += 0.5;
  }
  return r;
}

}  // namespace

class AudioDialogsTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TempDir> dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::shared_ptr<ScriptedPrompter> prompts_;
  std::string song_;

  // Drops the song on the editor and waits for the analysis result.
  AudioDialog* analysed(MainWindow& w) {
    // The start-up preview first: its status would replace a fast job's own.
    MainWindowProbe p(w);
    if (!QTest::qWaitFor([&] { return !p.preview_refresh_pending(); }, 5000)) return nullptr;
    drop_on(p.editor()->viewport(), {song_});
    AudioDialog* dlg = w.audio_line().dialog();
    if (!dlg) return nullptr;
    if (!QTest::qWaitFor([&] { return dlg->analysis().has_value() || !dlg->is_busy(); }, 20000)) return nullptr;
    return dlg->analysis() ? dlg : nullptr;
  }

  DraftDialog* drafting(AudioDialog* dlg) {
    AudioDialogProbe(*dlg).draft_button()->click();
    return dlg->draft_dialog();
  }

 private Q_SLOTS:
  // The draft's statistics line wraps between its items, never inside a count, a tempo or
  // the span of the recording, at any width of the dialog.
  void the_statistics_line_never_breaks_inside_a_number_or_a_time() {
    const QString raw = QString::fromUtf8(
        "12 小节 · 48 个音 · 3 个和弦 · 生成用时 1.2 秒 ｜ 曲调 C · 4/4 · 120 BPM · 自动 · 片段 0:00–0:11");
    // A number with the first character of its unit, a tempo, a signature, a span.
    const QStringList runs = {"12 小", "48 个", "3 个", "1.2 秒", "120 BPM", "4/4", "0:00–0:11"};
    // Line starts inside one of the runs, over the widths a dialog can have.
    auto broken_runs = [&](const QString& shown) {
      QStringList broken;
      const QFont font = QApplication::font();
      for (int width = 60; width <= 640; width += 3) {
        QTextLayout layout(shown, font);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) line.setLineWidth(width);
        layout.endLayout();
        for (int i = 1; i < layout.lineCount(); ++i) {
          const int start = layout.lineAt(i).textStart();
          const QString plain = QString(shown).remove(QChar(0x2060)).replace(QChar(0x00A0), QChar(' '));
          const int at = start - static_cast<int>(shown.left(start).count(QChar(0x2060)));
          for (const QString& run : runs) {
            const int r = static_cast<int>(plain.indexOf(run));
            if (r >= 0 && at > r && at < r + run.size() && !broken.contains(run)) broken << run;
          }
        }
      }
      return broken;
    };
    QVERIFY(!broken_runs(raw).isEmpty());  // the plain text does break inside them
    QCOMPARE(broken_runs(glued_numbers(raw)).join("/"), QString());
    QCOMPARE(QString(glued_numbers(raw)).remove(QChar(0x2060)).replace(QChar(0x00A0), QChar(' ')), raw);
  }

  void init() {
    dir_ = std::make_unique<TempDir>();
    env_.clear();
    env_.push_back(std::make_unique<ScopedEnv>("NUMBRA_USER_DIR", dir_->file("user")));
    env_.push_back(std::make_unique<ScopedEnv>("NUMBRA_KEYVANE_ENGINE", std::string(KEYVANE_STUB)));
    env_.push_back(std::make_unique<ScopedEnv>("KEYVANE_STUB_REPLY", dir_->file("reply.json")));
    env_.push_back(std::make_unique<ScopedEnv>("KEYVANE_STUB_MODE", std::string("reply")));
    std::filesystem::create_directories(dir_->path() / "user");
    std::ofstream(dir_->path() / "user" / "settings.json") << R"({"audio": {"engine": "keyvane"}})";
    std::ofstream(dir_->file("reply.json")) << stub_reply({60, 60, 67, 67, 69, 69, 67, 65, 65, 64, 64, 62, 62, 60}).dump();
    song_ = dir_->file("小星星.wav");
    synth::write_wav(song_, synth::song({{60, 0}, {65, 0}, {67, 0}, {60, 0}}, 2, 120, 4));
    prompts_ = std::make_shared<ScriptedPrompter>();
    set_prompter(prompts_);
  }
  void cleanup() {
    set_prompter(nullptr);
    env_.clear();
    dir_.reset();
  }

  void a_drop_on_a_child_widget_opens_the_dialog_and_its_result_fills_the_header() {
    MainWindow w("studio");
    MainWindowProbe p(w);
    AudioDialog* dlg = analysed(w);
    QVERIFY(dlg);
    AudioDialogProbe dp(*dlg);
    QVERIFY(dlg->isVisible());
    const audio::AudioAnalysis a = *dlg->analysis();
    QCOMPARE(status_of(w), fmt::format("分析完成：{} · {} BPM · {}", a.key.label, a.bpm_int, a.time_signature));
    QVERIFY(dp.apply_button()->isEnabled());
    QVERIFY(dp.draft_button()->isEnabled());
    QCOMPARE(dp.draft_button()->toolTip(), QString(DRAFT_TOOLTIP_READY));
    QVERIFY(dp.phase_label()->text().startsWith(QStringLiteral("分析完成 · 用时 ")));
    // The whole-file view: the strip spans the file and the end field names its length.
    QCOMPARE(dp.waveform()->duration(), a.source_duration);
    QVERIFY(!dp.waveform()->buckets().empty());
    QCOMPARE(dp.end_edit()->text().toStdString(), audio::format_duration(a.source_duration));

    dp.fill_title_check()->setChecked(true);
    prompts_->answers = {PromptButton::yes};  // replace the title "未命名"
    dp.apply_button()->click();
    QCOMPARE(p.key_edit()->text().toStdString(), audio::key_field_of(a.key.tonic, a.key.mode));
    QCOMPARE(p.bpm_edit()->text(), QString::number(a.bpm_int));
    QCOMPARE(p.time_box()->currentText().toStdString(), a.time_signature);
    QCOMPARE(p.title_edit()->text(), QStringLiteral("小星星"));
    QCOMPARE(status_of(w), fmt::format("已填入：{} · {} BPM · {}", a.key.label, a.bpm_int, a.time_signature));
    QCOMPARE(prompts_->asked.size(), 1u);  // the fresh blank tab was clean: only the title was asked
    QCOMPARE(prompts_->asked[0].title, std::string("同时填入曲名"));

    // Now dirty: a declined fill changes nothing.
    dp.bpm_edit()->setText("200");
    prompts_->answers = {PromptButton::no};
    dp.apply_button()->click();
    QCOMPARE(p.bpm_edit()->text(), QString::number(a.bpm_int));
    QCOMPARE(status_of(w), std::string("已取消填入"));
  }

  // A recording dragged from another program onto the editor, whose drag source ends as
  // soon as it has sent the drop (a script, a file manager that closes) or even before the
  // drop arrives: the drop opens the analysis dialog every time. Needs a real X server.
  void a_drop_whose_source_ends_at_once_opens_the_dialog() {
    if (QGuiApplication::platformName() != "xcb") QSKIP("drags between programs need an X server");
    MainWindow w("studio");
    MainWindowProbe p(w);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QVERIFY(QTest::qWaitFor([&] { return !p.preview_refresh_pending(); }, 5000));
    QWidget* editor = p.editor()->viewport();
    const QPoint at = editor->mapToGlobal(editor->rect().center());
    for (const std::string mode : {"gone", "exit", "stay"})
      for (int round = 0; round < 3; ++round) {
        const std::string where = mode + " " + std::to_string(round);
        w.audio_line().close_dialog();
        p.set_status("就绪");
        xdnd_drag::Drag drag = xdnd_drag::start(XDND_SOURCE, at.x(), at.y(), mode, {song_});
        QVERIFY2(QTest::qWaitFor([&] { return xdnd_drag::ended(drag) && w.audio_line().dialog(); }, 20000),
                 where.c_str());
        QVERIFY2(*drag.exit_code == 0, where.c_str());
        QCOMPARE(w.audio_line().dialog()->path(), song_);
        QVERIFY2(status_of(w) != "就绪", where.c_str());
      }
    // A source that never hands its files over: a drop it sends anyway says why nothing opens.
    w.audio_line().close_dialog();
    p.set_status("就绪");
    xdnd_drag::Drag mute = xdnd_drag::start(XDND_SOURCE, at.x(), at.y(), "mute", {song_});
    QVERIFY(QTest::qWaitFor([&] { return xdnd_drag::ended(mute) && status_of(w) != "就绪"; }, 20000));
    QCOMPARE(status_of(w), std::string(shell::DROP_UNREADABLE));
    QVERIFY(p.status_is_error());
    QVERIFY(!w.audio_line().dialog());
  }

  void a_dragged_span_fills_the_fields_and_a_bad_span_starts_nothing() {
    MainWindow w("studio");
    AudioDialog* dlg = analysed(w);
    QVERIFY(dlg);
    AudioDialogProbe dp(*dlg);
    WaveformView* strip = dp.waveform();
    strip->resize(400, WAVEFORM_HEIGHT);
    const double d = strip->duration();
    auto x_of = [&](double t) { return QPoint(static_cast<int>(t / d * 400), 30); };
    QTest::mousePress(strip, Qt::LeftButton, {}, x_of(2.3));
    QTest::mouseMove(strip, x_of(9.6));
    QTest::mouseRelease(strip, Qt::LeftButton, {}, x_of(9.6));
    QCOMPARE(dp.start_edit()->text(), QStringLiteral("0:02"));
    QVERIFY(dp.end_edit()->text() == QStringLiteral("0:10") || dp.end_edit()->text() == QStringLiteral("0:09"));
    QCOMPARE(status_of(w), std::string("片段选好了，点「重新分析」只分析这一段"));

    dp.start_edit()->setText("x:1");
    dp.reanalyze_button()->click();
    QCOMPARE(dp.phase_label()->text(), QStringLiteral("片段写得不对，没有开始分析"));
    QCOMPARE(dp.warn_label()->objectName(), QStringLiteral("ErrorLabel"));
    QVERIFY(!dlg->is_busy());
    QVERIFY(dlg->analysis());  // the last result stands

    dp.start_edit()->setText("0:02");
    dp.end_edit()->setText("0:10");
    dp.reanalyze_button()->click();
    QVERIFY(QTest::qWaitFor([&] { return dlg->analysis().has_value(); }, 20000));
    QCOMPARE(dp.warn_label()->objectName(), QStringLiteral("WarnLabel"));
    QVERIFY(dp.size_label()->text().contains(QStringLiteral(" · 本次只分析 0:02–0:10")));
    QCOMPARE(dp.waveform()->duration(), d);  // still the whole file
  }

  void a_draft_runs_and_becomes_a_tab_carrying_its_play_context() {
    MainWindow w("studio");
    MainWindowProbe p(w);
    p.refresh_now();  // the first preview's status, not a late one, comes before the dialog's
    AudioDialog* dlg = analysed(w);
    QVERIFY(dlg);
    DraftDialog* dd = drafting(dlg);
    QVERIFY(dd);
    DraftDialogProbe ddp(*dd);
    AudioDialogProbe(*dlg).draft_button()->click();  // a second press raises the same dialog
    QCOMPARE(dlg->draft_dialog(), dd);
    QVERIFY(QTest::qWaitFor([&] { return dd->draft().has_value(); }, 30000));
    QCOMPARE(ddp.preview()->toPlainText().toStdString(), dd->draft()->text);
    QVERIFY(ddp.insert_button()->isEnabled());
    QVERIFY(ddp.stats_label()->text().contains(QStringLiteral(" ｜ 曲调 ")));
    QCOMPARE(status_of(w), std::string("初稿已生成，预览确认后可插入新标签页"));
    // A changed choice is saved at the next generation.
    ddp.measures_box()->setCurrentText("8");
    ddp.regenerate_button()->click();
    QVERIFY(!ddp.insert_button()->isEnabled());
    QVERIFY(QTest::qWaitFor([&] { return dd->draft().has_value(); }, 30000));
    const Json prefs = Json::parse(slurp(dir_->path() / "user" / "settings.json"))["audio"];
    QCOMPARE(prefs.value("measures_per_line", 0), 8);
    QCOMPARE(prefs.value("engine", std::string()), std::string("keyvane"));
    const audio::NumbraDraft draft = *dd->draft();

    // Five open scores refuse it and keep the button for another try.
    for (int i = 0; i < 4; ++i) p.new_score();
    QCOMPARE(static_cast<int>(p.store().size()), 5);
    ddp.insert_button()->click();
    QCOMPARE(prompts_->asked.back().title, std::string("无法插入初稿"));
    QCOMPARE(static_cast<int>(p.store().size()), 5);
    QVERIFY(ddp.insert_button()->isEnabled());
    p.close_tab_at(4);

    p.editor()->setPlainText("1 2 3 |");  // typed into the tab that is left behind
    const auto left = p.active_doc();
    QVERIFY(dd->isVisible());
    const QRect close_at = ddp.close_button()->geometry();
    ddp.insert_button()->click();
    QCOMPARE(static_cast<int>(p.store().size()), 5);
    QCOMPARE(ddp.insert_button()->text(), QStringLiteral("已插入"));
    QVERIFY(!ddp.insert_button()->isEnabled());
    // The shorter label keeps the button's width: "关闭" stays where the pointer is.
    QCoreApplication::processEvents();
    QCOMPARE(ddp.close_button()->geometry(), close_at);
    QCOMPARE(left->body, std::string("1 2 3 |"));
    const auto doc = p.active_doc();
    QVERIFY(doc != left);
    QVERIFY(doc->is_dirty());
    QVERIFY(!doc->source_file);
    QCOMPARE(p.title_edit()->text().toStdString(), doc->title);
    QVERIFY(doc->play_ctx);
    QCOMPARE(doc->play_ctx->path, song_);
    QCOMPARE(doc->play_ctx->start_seconds, draft.start_seconds);
    QCOMPARE(doc->play_ctx->end_seconds, draft.end_seconds);
    QCOMPARE(doc->play_ctx->index.size(), draft.note_spans.size());
    QVERIFY(doc->play_ctx->index.size() > 0);
    QCOMPARE(doc->play_ctx->body_signature, app::token_signature(doc->body));
    QVERIFY(status_of(w) == "已生成初稿，请按原曲校对" || status_of(w).starts_with("低置信音符 "));
    // Both dialogs go once the draft is in its tab: they would stand over it.
    const QPointer<AudioDialog> analysis_dialog(dlg);
    const QPointer<DraftDialog> draft_dialog(dd);
    QVERIFY(!dd->isVisible());
    QVERIFY(!dlg->isVisible());
    QTRY_VERIFY(!analysis_dialog && !draft_dialog);
    QVERIFY(status_of(w) == "已生成初稿，请按原曲校对" || status_of(w).starts_with("低置信音符 "));
  }

  void escape_during_a_running_job_cancels_it_and_leaves_no_dialog() {
    AudioDialog::Options o;
    o.on_apply = [](const app::Json&) { return true; };
    o.analyzer = analysis_until_cancelled(0.55);
    QPointer<AudioDialog> dlg = new AudioDialog(nullptr, song_, o);
    dlg->show();
    QVERIFY(QTest::qWaitFor([&] { return AudioDialogProbe(*dlg).cancel_button()->isEnabled(); }, 5000));
    audio::AudioJob* job = AudioDialogProbe(*dlg).job();
    QTest::keyClick(dlg.data(), Qt::Key_Escape);
    QVERIFY(!job->is_running());  // the close waited for the worker
    QVERIFY(QTest::qWaitFor([&] { return dlg.isNull(); }, 2000));

    // A transcription that hangs: Escape on the draft dialog stops its engine.
    MainWindow w("studio");
    AudioDialog* analysis = analysed(w);
    QVERIFY(analysis);
    ScopedEnv hang("KEYVANE_STUB_MODE", std::string("hang"));
    QPointer<DraftDialog> dd = drafting(analysis);
    QVERIFY(dd);
    QVERIFY(QTest::qWaitFor([&] { return DraftDialogProbe(*dd).phase_label()->text().startsWith(QStringLiteral("转谱")); },
                            5000));
    audio::DraftJob* draft_job = DraftDialogProbe(*dd).job();
    QTest::keyClick(dd.data(), Qt::Key_Escape);
    QVERIFY(!draft_job->is_running());
    QVERIFY(QTest::qWaitFor([&] { return dd.isNull(); }, 2000));
    QVERIFY(analysis->isVisible());

    // A new recording dropped while a draft is generating closes both and cancels it.
    dd = drafting(analysis);
    QVERIFY(dd);
    QVERIFY(QTest::qWaitFor([&] { return DraftDialogProbe(*dd).job() && DraftDialogProbe(*dd).job()->is_running(); }, 5000));
    draft_job = DraftDialogProbe(*dd).job();
    QPointer<AudioDialog> old = analysis;
    const std::string other = dir_->file("other.wav");
    synth::write_wav(other, synth::sine(440, 3.0));
    drop_on(MainWindowProbe(w).preview(), {other});
    QVERIFY(!draft_job->is_running());
    QVERIFY(QTest::qWaitFor([&] { return old.isNull() && dd.isNull(); }, 2000));
    QVERIFY(w.audio_line().dialog());
    QCOMPARE(w.audio_line().dialog()->path(), other);
  }

  void a_busy_dialog_refuses_the_next_file_and_refused_drops_say_why() {
    MainWindow w("studio");
    MainWindowProbe p(w);
    AudioLine& line = w.audio_line();
    AudioDialog::Options o;
    o.on_apply = [](const app::Json&) { return true; };
    o.analyzer = analysis_until_cancelled();
    auto* busy = new AudioDialog(&w, song_, o);
    busy->show();
    p.set_audio_dialog(busy);
    QVERIFY(drop_on(p.sidebar(), {dir_->file("missing.wav"), song_}));
    QCOMPARE(status_of(w), std::string("正在分析，请稍候…"));
    QCOMPARE(line.dialog(), busy);
    line.close_dialog();
    QVERIFY(!line.dialog());

    const std::string refused = "只支持拖入音频文件（.wav .mp3 .flac .ogg .m4a .aac）";
    const std::string score = dir_->file("曲.txt");
    std::ofstream(score) << "1 2 3\n";
    QVERIFY(drop_on(p.editor()->viewport(), {score}));  // taken, but nothing opens
    QCOMPARE(status_of(w), refused);
    QVERIFY(!line.dialog());
    p.set_status("");
    QVERIFY(drop_on(p.editor()->viewport(), {dir_->file("gone.mp3")}));
    QCOMPARE(status_of(w), refused);
    QVERIFY(!line.dialog());
    p.set_status("");
    std::ofstream(dir_->file("notes.doc")) << "x";
    QVERIFY(!drop_on(&w, {dir_->file("notes.doc"), dir_->path().string()}));
    QCOMPARE(status_of(w), std::string());

    const std::string upper = dir_->file("LOUD.WAV");
    std::filesystem::copy_file(song_, upper);
    QVERIFY(drop_on(p.preview(), {upper}));
    QVERIFY(line.dialog());
    QCOMPARE(line.dialog()->path(), upper);

    // Closing the window closes its dialog first.
    QPointer<AudioDialog> last = line.dialog();
    QVERIFY(w.close());
    QVERIFY(!line.dialog());
    QVERIFY(QTest::qWaitFor([&] { return last.isNull(); }, 2000));
  }

  void failing_callbacks_show_their_boxes_and_a_missing_engine_is_named() {
    AudioDialog::Options o;
    o.on_apply = [](const app::Json&) -> bool { throw std::runtime_error("写不进去"); };
    o.on_status = [](const std::string&, bool) { throw std::runtime_error("ignored"); };
    o.on_insert = [](const audio::NumbraDraft&) -> bool { throw std::runtime_error("插不进去"); };
    QPointer<AudioDialog> dlg = new AudioDialog(nullptr, song_, o);
    dlg->show();
    QVERIFY(QTest::qWaitFor([&] { return dlg->analysis().has_value(); }, 20000));
    AudioDialogProbe dp(*dlg);
    dp.apply_button()->click();
    QCOMPARE(prompts_->asked.back().title, std::string("填入失败"));
    QCOMPARE(prompts_->asked.back().text, std::string("写不进去"));

    DraftDialog* dd = drafting(dlg.data());
    QVERIFY(dd);
    QVERIFY(QTest::qWaitFor([&] { return dd->draft().has_value(); }, 30000));
    DraftDialogProbe(*dd).insert_button()->click();
    QCOMPARE(prompts_->asked.back().title, std::string("插入失败"));
    QVERIFY(DraftDialogProbe(*dd).insert_button()->isEnabled());
    dd->close();

    dp.forget_engines();
    QVERIFY(!dp.draft_button()->isEnabled());
    QVERIFY(dp.draft_button()->toolTip().startsWith(QStringLiteral("还没装转谱引擎，装一下：\n")));
    dp.open_draft();
    QCOMPARE(prompts_->asked.back().title, std::string("没有转谱引擎"));
    dlg->close();
    QVERIFY(QTest::qWaitFor([&] { return dlg.isNull(); }, 2000));
  }

  void the_menu_picks_a_recording_and_remembers_its_folder() {
    MainWindow w("studio");
    prompts_->files = {song_};
    w.audio_line().analyze_action()->trigger();
    QCOMPARE(prompts_->dialogs.back().title, std::string("选择要分析的音频"));
    QCOMPARE(prompts_->dialogs.back().filter,
             std::string("音频文件 (*.wav *.mp3 *.flac *.ogg *.m4a *.aac);;全部文件 (*)"));
    QVERIFY(w.audio_line().dialog());
    QCOMPARE(w.audio_line().dialog()->path(), song_);
    QCOMPARE(QString::fromStdString(audio_last_dir()), QString::fromStdString(dir_->path().string()));
  }

  void clearing_the_cache_reports_what_it_removed() {
    MainWindow w("studio");
    QVERIFY(analysed(w));  // one entry written
    w.audio_line().close_dialog();
    w.audio_line().clear_cache();
    QVERIFY(status_of(w).starts_with("✓ 已清除音频缓存：1 个文件（"));
    w.audio_line().clear_cache();
    QCOMPARE(status_of(w), std::string("✓ 已清除音频缓存：0 个文件（0.0 MB）"));
  }
};

QTEST_MAIN(AudioDialogsTest)
#include "audio_dialogs_test.moc"
