// The tab, draft and quit flows both windows run, against a scripted prompter and a window
// whose widgets are one EditorState.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "numbra/shell/document_flows.h"
#include "numbra/shell/texts.h"
#include "tests/fixtures/test_support.h"

using namespace numbra;
using namespace numbra::shell;
namespace fs = std::filesystem;

namespace {

using test_support::slurp;

constexpr std::optional<PromptButton> ESCAPE = std::nullopt;

class ScriptedPrompter final : public Prompter {
 public:
  std::deque<std::optional<PromptButton>> answers;  // none: the box was escaped
  std::vector<MessagePrompt> asked;
  PromptButton message(const MessagePrompt& p) override {
    asked.push_back(p);
    if (answers.empty()) {
      ADD_FAILURE() << "unexpected box: " << p.title << " / " << p.text;
      return p.buttons.back();
    }
    const std::optional<PromptButton> a = answers.front();
    answers.pop_front();
    return a ? *a : p.escape_answer.value_or(p.buttons.back());
  }
  std::optional<std::string> open_file(const FilePrompt&) override { return std::nullopt; }
  std::optional<std::string> save_file(const FilePrompt&) override { return std::nullopt; }
  bool open_folder(const std::string&) override { return true; }
};

// A window in a user folder of its own: its widgets hold the active document.
struct Window {
  test_support::TempDir dir;
  test_support::ScopedEnv user{"NUMBRA_USER_DIR", dir.path().string()};
  ScriptedPrompter prompts;
  app::DocumentStore store;
  std::unique_ptr<DraftKeeper> drafts = std::make_unique<DraftKeeper>();
  EditorState widgets;
  std::vector<std::string> steps;
  bool save_works = true;
  std::unique_ptr<DocumentFlows> flows;

  explicit Window(const DocumentFlowStyle& style) {
    DocumentFlowHost host;
    host.prompter = [this]() -> Prompter& { return prompts; };
    host.store = [this]() -> app::DocumentStore& { return store; };
    host.drafts = [this]() -> DraftKeeper& { return *drafts; };
    host.flush = [this] {
      if (store.size() > 0) flush_editor(*store.active(), widgets, false);
    };
    host.editor = [this] { return widgets; };
    host.stop_playback = [this] { steps.push_back("stop"); };
    host.show_active = [this] {
      widgets = editor_state_of(*store.active());
      steps.push_back("show " + std::to_string(store.active_index()));
    };
    host.rebuild_tabs = [this] { steps.push_back("tabs"); };
    host.status = [this](const std::string& text, bool error) { steps.push_back((error ? "error: " : "") + text); };
    host.save = [this] {
      steps.push_back("save");
      if (!save_works) return;
      flush_editor(*store.active(), widgets, false);
      store.active()->mark_clean();
      widgets.clean_snapshot = store.active()->clean_snapshot;
    };
    host.fill_active = [this](const app::ScoreDocument& doc) {
      flush_editor(*store.active(), editor_state_of(doc), false);
      widgets = editor_state_of(*store.active());
      steps.push_back("fill");
    };
    host.autosave_noted = [this](bool written) { steps.push_back(written ? "autosaved" : "autosave failed"); };
    flows = std::make_unique<DocumentFlows>(style, std::move(host));
  }

  fs::path draft() const { return dir.path() / "autosave" / "draft.json"; }
  void write_draft(const std::string& text) const {
    fs::create_directories(draft().parent_path());
    std::ofstream(draft(), std::ios::binary) << text;
  }
  // Tabs titled by `titles`, the last one active; those named in `typed` edited in the widgets.
  void open_tabs(const std::vector<std::string>& titles, const std::vector<int>& typed = {}) {
    for (std::size_t i = 0; i < titles.size(); ++i) {
      auto doc = app::new_blank_document();
      doc->title = titles[i];
      doc->mark_clean();
      if (i == 0)
        store.bootstrap(doc);
      else
        store.append(doc);
      if (std::find(typed.begin(), typed.end(), static_cast<int>(i)) != typed.end()) doc->body += "5";
    }
    widgets = editor_state_of(*store.active());
    steps.clear();
  }
  void type(const std::string& text) { widgets.body += text; }
  // An edit the tick wrote into this window's draft, then taken back: nothing is unsaved.
  void leave_a_draft() {
    const std::string body = widgets.body;
    type(" 9");
    flows->autosave_tick();
    ASSERT_TRUE(fs::exists(draft()));
    widgets.body = body;
    steps.clear();
  }
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const app::DocumentPtr& d : store.docs()) out.push_back(d->title);
    return out;
  }
};

struct Styled {
  const char* name;
  DocumentFlowStyle style;
};
const Styled BOTH[] = {{"qt", QT_DOCUMENT_FLOWS}, {"tk", TK_DOCUMENT_FLOWS}};

}  // namespace

// The active tab unsaved: Yes saves and closes unless the save did not go through, No closes
// without saving, Cancel and Escape keep it.
TEST(document_flows, closing_an_unsaved_tab_by_answer) {
  struct Case {
    std::optional<PromptButton> answer;
    bool save_works;
    bool closed;
    bool saved;
  };
  const Case cases[] = {{PromptButton::yes, true, true, true},
                        {PromptButton::yes, false, false, true},
                        {PromptButton::no, true, true, false},
                        {PromptButton::cancel, true, false, false},
                        {ESCAPE, true, false, false}};
  for (const Styled& s : BOTH)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(s.name) + " answer " + (c.answer ? std::to_string(int(*c.answer)) : "escape") +
                   (c.save_works ? "" : ", save fails"));
      Window w(s.style);
      w.open_tabs({"甲", "乙"});
      w.type(" 5");
      w.save_works = c.save_works;
      w.prompts.answers = {c.answer};
      w.flows->close();
      ASSERT_EQ(w.prompts.asked.size(), 1u);
      EXPECT_EQ(w.prompts.asked[0].title, "关闭曲谱");
      EXPECT_EQ(w.prompts.asked[0].text, close_dirty_question("乙"));
      EXPECT_EQ(std::count(w.steps.begin(), w.steps.end(), "save"), c.saved ? 1 : 0);
      if (c.closed) {
        EXPECT_EQ(w.titles(), std::vector<std::string>{"甲"});
        EXPECT_EQ(w.widgets.fields.title, "甲") << "the tab before it is shown";
        EXPECT_EQ(w.steps.back(), "已关闭：乙");
      } else {
        EXPECT_EQ(w.titles(), (std::vector<std::string>{"甲", "乙"}));
        EXPECT_EQ(w.store.active_index(), 1);
        EXPECT_TRUE(editor_is_dirty(w.widgets));
      }
    }
}

// A background tab's close: Qt shows it before asking and it stays shown when called off;
// Tk asks where the user is, and shows it only to save it.
TEST(document_flows, closing_a_background_tab_by_window) {
  for (const Styled& s : BOTH) {
    SCOPED_TRACE(s.name);
    Window w(s.style);
    w.open_tabs({"甲", "乙"}, {0});
    w.prompts.answers = {PromptButton::cancel};
    w.flows->close(0);
    EXPECT_EQ(w.prompts.asked.back().text, close_dirty_question("甲"));
    EXPECT_EQ(w.store.active_index(), s.style.show_before_asking ? 0 : 1);

    w.flows->switch_to(1);
    w.steps.clear();
    w.prompts.answers = {PromptButton::yes};
    w.flows->close(0);
    EXPECT_EQ(w.titles(), std::vector<std::string>{"乙"});
    // Shown first, saved, then closed; the tab after it takes its place.
    EXPECT_TRUE(std::find(w.steps.begin(), w.steps.end(), "show 0") < std::find(w.steps.begin(), w.steps.end(), "save"));
    EXPECT_EQ(w.widgets.fields.title, "乙");
  }
}

// A clean tab: Qt closes it at once, Tk asks first. The last tab leaves a clean blank one,
// and the draft goes once nothing is unsaved.
TEST(document_flows, closing_clean_and_last_tabs) {
  for (const Styled& s : BOTH) {
    SCOPED_TRACE(s.name);
    Window w(s.style);
    w.open_tabs({"甲"});
    w.leave_a_draft();
    if (s.style.confirm_clean_close) {
      w.prompts.answers = {PromptButton::no};
      w.flows->close();
      EXPECT_EQ(w.prompts.asked.back().text, close_clean_question("甲"));
      EXPECT_EQ(w.titles(), std::vector<std::string>{"甲"}) << "No keeps it";
      w.prompts.answers = {PromptButton::yes};
    }
    w.flows->close();
    EXPECT_EQ(w.prompts.asked.size(), s.style.confirm_clean_close ? 2u : 0u);
    ASSERT_EQ(w.store.size(), 1u);
    EXPECT_TRUE(app::is_blank_placeholder(*w.store.active()));
    EXPECT_EQ(w.widgets.body, app::DEFAULT_SCORE_BODY);
    EXPECT_FALSE(editor_is_dirty(w.widgets));
    EXPECT_EQ(w.steps.back(), "已关闭：甲");
    EXPECT_FALSE(fs::exists(w.draft()));
  }
}

// A close that leaves another tab unsaved: Tk writes the draft again at once, Qt leaves it
// to the next tick.
TEST(document_flows, the_draft_after_a_close_by_window) {
  for (const Styled& s : BOTH) {
    SCOPED_TRACE(s.name);
    Window w(s.style);
    w.open_tabs({"甲", "乙"}, {0});
    w.type(" 5");
    w.prompts.answers = {PromptButton::no};
    w.flows->close();
    EXPECT_EQ(fs::exists(w.draft()), s.style.rewrite_draft_after_change);
    if (fs::exists(w.draft())) {
      const app::Json d = app::Json::parse(slurp(w.draft()));
      EXPECT_EQ(d["documents"].size(), 1u);
      EXPECT_EQ(d["documents"][0]["title"], "甲");
    }
  }
}

// Switching keeps what was typed with its tab and loads the other; Tk says so.
TEST(document_flows, switching_tabs_keeps_each_as_typed) {
  for (const Styled& s : BOTH) {
    SCOPED_TRACE(s.name);
    Window w(s.style);
    w.open_tabs({"甲", "乙"});
    w.type(" 7");
    w.flows->switch_by(1);
    EXPECT_EQ(w.store.active_index(), 0);
    EXPECT_EQ(w.widgets.fields.title, "甲");
    EXPECT_TRUE(w.store.docs()[1]->is_dirty()) << "the unsaved tab stays unsaved in its record";
    EXPECT_EQ(w.store.docs()[1]->body, std::string(app::DEFAULT_SCORE_BODY) + " 7");
    EXPECT_EQ(w.steps.front(), "stop");
    EXPECT_EQ(w.steps.back(), s.style.switch_status ? "已切换：甲" : "show 0");
    w.steps.clear();
    w.flows->switch_to(0);
    w.flows->switch_to(5);
    EXPECT_TRUE(w.steps.empty());
  }
}

TEST(document_flows, new_score_up_to_the_limit) {
  for (const Styled& s : BOTH) {
    SCOPED_TRACE(s.name);
    Window w(s.style);
    w.open_tabs({"甲"});
    w.type(" 1");
    for (int i = 0; i < 4; ++i) w.flows->new_score();
    EXPECT_EQ(w.store.size(), 5u);
    EXPECT_EQ(w.steps.back(), "● 新建曲谱");
    EXPECT_TRUE(w.store.docs()[0]->is_dirty());
    w.prompts.answers = {PromptButton::ok};
    w.flows->new_score();
    EXPECT_EQ(w.store.size(), 5u);
    EXPECT_EQ(w.prompts.asked.back().title, "无法新建");
    EXPECT_EQ(w.prompts.asked.back().kind, PromptKind::warning);
  }
}

// The start-up question: Yes restores the tabs, No deletes the draft, Escape keeps it for
// the next start. Tk's status says what became of it.
TEST(document_flows, draft_recovery_by_answer) {
  const std::string draft =
      R"({"version": 4, "saved_at": "2026-12-01 08:00:00", "active_index": 1, "documents": [)"
      R"({"title": "甲", "body": "1 1", "dirty": true}, {"title": "乙", "body": "2 2", "dirty": false}]})";
  struct Case {
    std::optional<PromptButton> answer;
    std::size_t tabs;
    bool draft_stays;
    const char* qt_status;
    const char* tk_status;
  };
  const Case cases[] = {
      {PromptButton::yes, 2, true, "已恢复自动保存草稿", "已恢复草稿（2026-12-01 08:00:00，2 份）"},
      {PromptButton::no, 1, false, "", "已忽略草稿"},
      {ESCAPE, 1, true, "", "草稿已保留，下次启动时再询问是否恢复"}};
  for (const Styled& s : BOTH)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(s.name) + " answer " + (c.answer ? std::to_string(int(*c.answer)) : "escape"));
      Window w(s.style);
      w.write_draft(draft);
      w.prompts.answers = {c.answer};
      EXPECT_EQ(w.flows->start(false), c.tabs == 2);
      ASSERT_EQ(w.prompts.asked.size(), 1u);
      const MessagePrompt& asked = w.prompts.asked[0];
      EXPECT_EQ(asked.title, "恢复草稿");
      EXPECT_EQ(asked.buttons, (std::vector<PromptButton>{PromptButton::yes, PromptButton::no}));
      EXPECT_EQ(asked.default_button, PromptButton::yes);
      EXPECT_TRUE(asked.text.starts_with(s.style.draft_question == &qt_draft_question ? "发现未保存草稿（2 份）"
                                                                                        : "检测到未保存草稿（2 份曲谱）"));
      ASSERT_EQ(w.store.size(), c.tabs);
      EXPECT_EQ(fs::exists(w.draft()), c.draft_stays);
      const std::string status = s.style.recovery_statuses ? c.tk_status : c.qt_status;
      if (status.empty())
        EXPECT_EQ(w.steps, std::vector<std::string>{"show 0"}) << "a blank tab, nothing said";
      else
        EXPECT_NE(std::find(w.steps.begin(), w.steps.end(), status), w.steps.end());
      if (c.tabs == 2) {
        EXPECT_EQ(w.store.active_index(), 1);
        EXPECT_EQ(w.widgets.body, "2 2");
        // Qt restores every tab unsaved; Tk keeps each entry's own flag.
        EXPECT_EQ(w.store.docs()[1]->is_dirty(), s.style.restore.force_dirty);
      }
    }
}

// The older single-document draft: Tk offers it into the start-up tab, Qt leaves it alone.
TEST(document_flows, the_older_single_document_draft_by_window) {
  for (const Styled& s : BOTH) {
    SCOPED_TRACE(s.name);
    Window w(s.style);
    w.write_draft(R"({"title": "旧", "body": "6 6", "saved_at": "昨天"})");
    if (s.style.offer_single_form) {
      w.open_tabs({"未命名"});
      w.prompts.answers = {PromptButton::yes};
    }
    EXPECT_FALSE(w.flows->start(false)) << "no restored tabs of their own";
    ASSERT_EQ(w.store.size(), 1u);
    if (s.style.offer_single_form) {
      EXPECT_EQ(w.widgets.body, "6 6");
      EXPECT_EQ(w.steps, (std::vector<std::string>{"fill", "已恢复草稿（昨天）"}));
    } else {
      EXPECT_TRUE(w.prompts.asked.empty());
      EXPECT_TRUE(app::is_blank_placeholder(*w.store.active()));
      EXPECT_TRUE(fs::exists(w.draft()));
    }
  }
}

// A draft cut short is set aside; what could be read is offered, and the damage is said last,
// as an error, beside a settings file that read as the defaults.
TEST(document_flows, a_damaged_draft_is_said_after_the_restore) {
  const std::string whole =
      R"({"version": 4, "active_index": 0, "documents": [{"title": "甲", "body": "1 2"}, {"title": "乙", "body": "3 4"}]})";
  const std::string cut = whole.substr(0, whole.find("乙"));
  for (const Styled& s : BOTH) {
    SCOPED_TRACE(s.name);
    Window w(s.style);
    w.write_draft(cut);
    w.prompts.answers = {PromptButton::yes};
    EXPECT_TRUE(w.flows->start(true));
    EXPECT_EQ(w.titles(), std::vector<std::string>{"甲"});
    EXPECT_EQ(w.steps.back(),
              "error: 草稿文件已损坏，已另存为 draft.json.bad；能读出的 1 份已恢复 · "
              "设置文件已损坏，现用默认设置；原文件保存时另存为 .bad 文件");
    EXPECT_EQ(slurp(w.draft().string() + ".bad"), cut);

    // Declined, what could be read is not called restored.
    Window declined(s.style);
    declined.write_draft(cut);
    declined.prompts.answers = {PromptButton::no};
    EXPECT_FALSE(declined.flows->start(false));
    EXPECT_EQ(declined.steps.back(), "error: 草稿文件已损坏，已另存为 draft.json.bad；能读出的 1 份未恢复");
  }
}

// The tick writes only what is unsaved; a failed write is reported, and Qt tells its notice
// only while the draft on disk holds the documents (all-blank bodies write nothing).
TEST(document_flows, autosave_tick_by_outcome) {
  for (const Styled& s : BOTH) {
    SCOPED_TRACE(s.name);
    Window w(s.style);
    w.open_tabs({"甲"});
    w.flows->autosave_tick();
    EXPECT_TRUE(w.steps.empty()) << "nothing unsaved, nothing written or said";
    EXPECT_FALSE(fs::exists(w.draft()));

    w.widgets.body = "  ";
    w.flows->autosave_tick();
    EXPECT_EQ(w.steps, s.style.notice_needs_current_draft ? std::vector<std::string>{}
                                                          : std::vector<std::string>{"autosaved"});
    EXPECT_FALSE(fs::exists(w.draft()));

    w.steps.clear();
    w.type("1 2");
    w.flows->autosave_tick();
    EXPECT_EQ(w.steps, std::vector<std::string>{"autosaved"});
    EXPECT_EQ(app::Json::parse(slurp(w.draft()))["documents"][0]["body"], "  1 2");

    const fs::path blocked = w.dir.path() / "blocked";
    std::ofstream(blocked) << "a file, not a folder";
    w.drafts = std::make_unique<DraftKeeper>((blocked / "draft.json").string());
    w.steps.clear();
    w.flows->autosave_tick();
    EXPECT_EQ(w.steps, std::vector<std::string>{"autosave failed"});
  }
}

// Quitting with an unsaved tab, by each window's question.
TEST(document_flows, quit_by_window_and_answer) {
  struct Case {
    const Styled* window;
    std::vector<std::optional<PromptButton>> answers;
    bool blocked_draft;  // the draft cannot be written
    bool quits;
    bool draft_after;
  };
  const Styled& qt = BOTH[0];
  const Styled& tk = BOTH[1];
  const Case cases[] = {
      {&qt, {PromptButton::yes}, false, true, true},
      {&qt, {PromptButton::yes, PromptButton::no}, true, false, false},
      {&qt, {PromptButton::yes, PromptButton::yes}, true, true, false},
      {&qt, {PromptButton::no}, false, true, false},
      {&qt, {ESCAPE}, false, false, false},
      {&tk, {PromptButton::yes}, false, true, false},  // each saved, the draft deleted
      {&tk, {PromptButton::no}, false, true, true},
      {&tk, {PromptButton::no, PromptButton::no}, true, false, false},
      {&tk, {PromptButton::cancel}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.window->name) + " case " + std::to_string(&c - cases));
    Window w(c.window->style);
    w.open_tabs({"甲", "乙"}, {0});
    w.type(" 5");
    if (c.blocked_draft) {
      std::ofstream(w.dir.path() / "blocked") << "";
      w.drafts = std::make_unique<DraftKeeper>((w.dir.path() / "blocked" / "draft.json").string());
    }
    w.prompts.answers = {c.answers.begin(), c.answers.end()};
    EXPECT_EQ(w.flows->may_quit(), c.quits);
    EXPECT_TRUE(w.prompts.answers.empty()) << "every scripted box was asked";
    EXPECT_EQ(w.prompts.asked[0].title, "退出");
    EXPECT_EQ(w.prompts.asked[0].text, c.window->style.quit == QuitQuestion::write_draft
                                           ? std::string(QT_QUIT_QUESTION)
                                           : tk_quit_question({"甲", "乙"}));
    if (w.prompts.asked.size() > 1) {
      EXPECT_EQ(w.prompts.asked[1].title, "草稿写入失败");
    }
    EXPECT_EQ(fs::exists(w.draft()), c.draft_after);
    if (c.window->style.quit == QuitQuestion::save_each && c.answers[0] == PromptButton::yes) {
      EXPECT_EQ(std::count(w.steps.begin(), w.steps.end(), "save"), 2);
    }
  }
  // Nothing unsaved: no question, the draft goes.
  for (const Styled& s : BOTH) {
    Window w(s.style);
    w.open_tabs({"甲"});
    w.leave_a_draft();
    EXPECT_TRUE(w.flows->may_quit());
    EXPECT_FALSE(fs::exists(w.draft()));
  }
}
