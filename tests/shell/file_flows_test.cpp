// The open and save flows both windows run, against a scripted prompter and a recording host.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "numbra/shell/file_flows.h"
#include "tests/fixtures/test_support.h"

using namespace numbra;
using namespace numbra::shell;

namespace {

// Records every message and file dialog, answers each message with its last button, and hands out
// queued file paths in order, returning nullopt once the queue is empty.
class ScriptedPrompter final : public Prompter {
 public:
  std::vector<MessagePrompt> asked;
  std::vector<FilePrompt> dialogs;
  std::deque<std::optional<std::string>> files;
  PromptButton message(const MessagePrompt& p) override {
    asked.push_back(p);
    return p.buttons.back();
  }
  std::optional<std::string> open_file(const FilePrompt& p) override { return next(p); }
  std::optional<std::string> save_file(const FilePrompt& p) override { return next(p); }
  bool open_folder(const std::string&) override { return true; }

 private:
  // Every dialog is logged, even when no path is queued, so tests can check that a dialog was
  // opened that produced no file.
  std::optional<std::string> next(const FilePrompt& p) {
    dialogs.push_back(p);
    if (files.empty()) return std::nullopt;
    auto f = files.front();
    files.pop_front();
    return f;
  }
};

// Models one window: the host callbacks FileFlows calls write their effects into the store and the
// steps log, so a test can check both the documents and what the window was told.
struct Window {
  ScriptedPrompter prompts;
  app::DocumentStore store;
  EditorState editor;
  std::vector<std::string> steps;

  // Each call builds a new FileFlows over the same store, prompter and log.
  FileFlows flows(const FileFlowStyle& style) {
    auto doc = std::make_shared<app::ScoreDocument>();
    doc->mark_clean();
    // Only the first call seeds the store with a clean blank document; a store that already holds
    // tabs is left as it is.
    if (store.size() == 0) store.bootstrap(doc);
    FileFlowHost host;
    host.prompter = [this]() -> Prompter& { return prompts; };
    host.store = [this]() -> app::DocumentStore& { return store; };
    host.flush = [] {};
    // Returns a copy of editor, so the fields a test sets on the Window before running a flow are
    // what the flow reads.
    host.editor = [this] { return editor; };
    // switch_to and replace_at log their effect next to the status texts, so the whole sequence of
    // steps can be compared at once.
    host.switch_to = [this](int i) { steps.push_back("switch " + std::to_string(i)); store.set_active(i); };
    host.replace_at = [this](int i, app::DocumentPtr d, const std::string& status) {
      store.set_active(i);
      store.replace_active(d);
      steps.push_back(status);
    };
    host.append = [this](app::DocumentPtr d, const std::string& status) {
      store.append(d);
      steps.push_back(status);
    };
    host.saved = [this](const std::string& path, const PreparedScore&) { steps.push_back("saved " + path); };
    host.status = [this](const std::string& text) { steps.push_back(text); };
    host.render_settings = [] { return RenderSettings{}; };
    host.show_written = [](const std::vector<std::string>&) {};
    return FileFlows(style, std::move(host));
  }
};

}  // namespace

TEST(file_flows, an_audio_file_picked_as_a_score_points_to_the_analysis) {
  test_support::TempDir dir;
  const std::string wav = (dir.path() / "take.WAV").string();
  // The file must exist so that the scripted pick is a real path; the uppercase extension must
  // still be recognised as audio.
  std::ofstream(wav, std::ios::binary) << "RIFF\x24\0\0\0WAVEfmt ";
  // Both window styles must give the same warning, word for word.
  for (const FileFlowStyle& style : {QT_FILE_FLOWS, TK_FILE_FLOWS}) {
    Window w;
    FileFlows flows = w.flows(style);
    w.prompts.files = {wav};
    flows.open_score();
    ASSERT_EQ(w.prompts.asked.size(), 1u);
    EXPECT_EQ(w.prompts.asked[0].kind, PromptKind::warning);
    EXPECT_EQ(w.prompts.asked[0].title, "无法打开");
    EXPECT_EQ(w.prompts.asked[0].text, "「take.WAV」是音频文件，不是谱文件。\n要从录音生成简谱，请用「分析音频文件」（Ctrl+U）。");
    // The refusal leaves the store at its single blank tab and calls no host callback.
    EXPECT_EQ(w.store.size(), 1u);
    EXPECT_TRUE(w.steps.empty());
  }
  EXPECT_FALSE(looks_like_audio_file("a.txt"));
  EXPECT_TRUE(looks_like_audio_file("/x/y.flac"));
}

TEST(file_flows, open_takes_the_blank_tab_then_switches_to_an_open_file) {
  test_support::TempDir dir;
  const std::string a = (dir.path() / "a.txt").string();
  // The file holds a title line, a blank line and the body; only "1 2 3" ends up as the document's
  // body.
  std::ofstream(a) << "甲\n\n1 2 3\n";
  Window w;
  FileFlows flows = w.flows(TK_FILE_FLOWS);
  // The first open reuses the blank tab rather than appending one, so the store still holds one
  // document.
  flows.open_score_file(a);
  ASSERT_EQ(w.store.size(), 1u);
  EXPECT_EQ(w.store.active()->body, "1 2 3");
  // With a second tab present, reopening the same path switches to tab 0 instead of loading the
  // file again.
  w.store.append(std::make_shared<app::ScoreDocument>());
  flows.open_score_file(a);
  EXPECT_EQ(w.steps, (std::vector<std::string>{"已打开：" + a, "switch 0", "已切换到：" + a}));
  // A path that does not exist ends in an 打开失败 message rather than an exception.
  flows.open_score_file((dir.path() / "missing.txt").string());
  EXPECT_EQ(w.prompts.asked.back().title, "打开失败");
}

// A title that makes no file name: Qt refuses Save As, Tk opens the dialog without a name.
TEST(file_flows, save_as_without_a_file_name_by_window) {
  for (const FileFlowStyle& style : {QT_FILE_FLOWS, TK_FILE_FLOWS}) {
    Window w;
    // A title made only of dots gives no file name; the other fields are acceptable, so only the
    // title can block the save.
    w.editor.fields = {"...", "C", "4/4", ""};
    w.editor.body = "1 2 3";
    FileFlows flows = w.flows(style);
    // Save As returns false in both windows: Qt refuses it outright, and in Tk the scripted dialog
    // has no queued path and returns nullopt.
    EXPECT_FALSE(flows.save_score_as());
    if (style.save_needs_a_name) {
      ASSERT_EQ(w.prompts.asked.size(), 1u);
      EXPECT_EQ(w.prompts.asked[0].title, "无法保存");
      EXPECT_TRUE(w.prompts.dialogs.empty());
    } else {
      EXPECT_TRUE(w.prompts.asked.empty());
      ASSERT_EQ(w.prompts.dialogs.size(), 1u);
      EXPECT_EQ(w.prompts.dialogs[0].title, "另存为谱文件");
    }
  }
}
