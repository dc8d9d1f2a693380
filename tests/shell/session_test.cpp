#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "numbra/shell/session.h"
#include "tests/fixtures/test_support.h"

using namespace numbra;
using namespace numbra::shell;

namespace {

app::Json entry(const char* title, const char* body, bool dirty = true) {
  return app::Json{{"title", title}, {"key", "G"}, {"time_signature", ""}, {"bpm", 90},
                   {"body", body}, {"source_file", nullptr}, {"dirty", dirty}};
}

}  // namespace

TEST(draft_offer, counts_titles_and_time_of_a_session_draft) {
  app::Json docs = app::Json::array();
  docs.push_back(entry("一", "1 2"));
  docs.push_back(42);
  for (const char* t : {"三", "四", "五", "六", "七"}) docs.push_back(entry(t, "3 4"));
  app::Json draft{{"version", 4}, {"saved_at", "2026-12-15 10:00:00"}, {"active_index", 0},
                  {"documents", docs}};
  auto offer = draft_offer(draft);
  ASSERT_TRUE(offer);
  EXPECT_FALSE(offer->single_form);
  EXPECT_EQ(offer->entry_count, 7);
  EXPECT_EQ(offer->offered_count, 5);
  // Every entry is counted, and what the five tabs cannot take is said to wait.
  EXPECT_EQ(qt_draft_question(*offer),
            "发现未保存草稿（7 份）。是否恢复？\n一次最多打开 5 份：先恢复前 5 份，其余 2 份留到下次启动再恢复。");
  EXPECT_EQ(tk_draft_question(*offer),
            "检测到未保存草稿（7 份曲谱）\n\n曲名：一、三、四、五\n时间：2026-12-15 10:00:00\n\n"
            "一次最多打开 5 份：先恢复前 5 份，其余 2 份留到下次启动再恢复。\n\n是否恢复？");

  EXPECT_FALSE(draft_offer(app::Json{{"documents", app::Json::array()}}));
  EXPECT_FALSE(draft_offer(app::Json::array()));
}

// Drafts of two windows merged into one offer: the question names the time of each.
TEST(draft_offer, names_the_time_of_each_merged_draft) {
  app::Json a = entry("甲", "1 2"), b = entry("乙", "3 4"), c = entry("丙", "5");
  a["saved_at"] = "2026-12-17 08:40:00";
  b["saved_at"] = "2026-12-16 21:05:00";
  c["saved_at"] = "2026-12-17 08:40:00";
  app::Json draft{{"version", 4}, {"saved_at", "2026-12-17 08:40:00"}, {"documents", {a, b, c}}};
  auto offer = draft_offer(draft);
  ASSERT_TRUE(offer);
  EXPECT_EQ(tk_draft_question(*offer),
            "检测到未保存草稿（3 份曲谱）\n\n曲名：甲、乙、丙\n时间：2026-12-16 21:05:00、2026-12-17 08:40:00\n\n是否恢复？");
  // One draft, one time.
  for (app::Json& e : draft["documents"]) e.erase("saved_at");
  EXPECT_EQ(tk_draft_question(*draft_offer(draft)),
            "检测到未保存草稿（3 份曲谱）\n\n曲名：甲、乙、丙\n时间：2026-12-17 08:40:00\n\n是否恢复？");
}

TEST(draft_offer, older_single_document_draft_is_offered_too) {
  app::Json draft{{"title", ""}, {"body", "1 2 3"}, {"bpm", "96"}, {"source_file", nullptr}};
  auto offer = draft_offer(draft);
  ASSERT_TRUE(offer);
  EXPECT_TRUE(offer->single_form);
  EXPECT_EQ(qt_draft_question(*offer), "发现未保存草稿（1 份）。是否恢复？");
  EXPECT_EQ(tk_draft_question(*offer),
            "检测到未保存草稿\n\n曲名：未命名\n时间：未知时间\n原文件：（尚未保存到文件）\n\n是否恢复？");
  RestoredDraft restored = restore_draft(draft, *offer, QT_DRAFT_RESTORE);
  ASSERT_EQ(restored.documents.size(), 1u);
  EXPECT_EQ(restored.documents[0]->body, "1 2 3");
  EXPECT_EQ(restored.documents[0]->bpm, "96");
  EXPECT_TRUE(restored.documents[0]->is_dirty());
  EXPECT_EQ(tk_restored_status(*offer, 1), "已恢复草稿（未知时间）");
  EXPECT_FALSE(draft_offer(app::Json{{"body", "  "}}));
}

TEST(draft_restore, qt_marks_all_unsaved_and_tk_keeps_each_flag) {
  app::Json docs = app::Json::array();
  docs.push_back(entry("一", "1 2", false));
  docs.push_back(app::Json{{"title", "坏"}, {"body", 5}});
  docs.push_back(entry("三", "3 4", false));
  app::Json draft{{"saved_at", "t"}, {"active_index", 1}, {"documents", docs}};
  auto offer = *draft_offer(draft);

  RestoredDraft qt = restore_draft(draft, offer, QT_DRAFT_RESTORE);
  ASSERT_EQ(qt.documents.size(), 2u);
  EXPECT_TRUE(qt.documents[0]->is_dirty());
  EXPECT_TRUE(qt.documents[1]->is_dirty());

  RestoredDraft tk = restore_draft(draft, offer, TK_DRAFT_RESTORE);
  ASSERT_EQ(tk.documents.size(), 2u);
  EXPECT_FALSE(tk.documents[0]->is_dirty());
  // The active entry was skipped: the first restored tab opens.
  EXPECT_EQ(tk.active_index, 0);
  EXPECT_EQ(tk_restored_status(offer, 2), "已恢复草稿（t，2 份）");

  draft["active_index"] = 9;
  EXPECT_EQ(restore_draft(draft, offer, QT_DRAFT_RESTORE).active_index, 1);
}

TEST(draft_keeper, deleting_the_draft_forgets_what_was_written) {
  test_support::TempDir tmp;
  const std::string path = tmp.file("autosave/draft.json");
  DraftKeeper keeper(path);
  auto doc = std::make_shared<app::ScoreDocument>();
  doc->body = "1 2 3";
  std::vector<app::DocumentPtr> docs{doc};

  EXPECT_TRUE(keeper.write(docs, 0).current);
  EXPECT_TRUE(std::filesystem::exists(path));
  keeper.clear();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(keeper.last_snapshots());
  // The same unsaved document is written again on the next tick.
  DraftKeeper::Result again = keeper.write(docs, 0);
  EXPECT_TRUE(again.ok);
  EXPECT_TRUE(again.current);
  EXPECT_TRUE(std::filesystem::exists(path));

  // A forced write with only blank bodies leaves no draft behind to be offered later.
  doc->body = " \n";
  EXPECT_TRUE(keeper.write(docs, 0, true).ok);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(keeper.last_snapshots());
}

// The copy an end writes while the window's thread is busy: the active document as the
// widgets hold it, the others as stored, written from another thread; a deleted draft is
// not brought back by it.
TEST(draft_keeper, the_kept_copy_is_written_from_another_thread) {
  test_support::TempDir tmp;
  const std::string path = tmp.file("autosave/draft.json");
  DraftKeeper keeper(path);
  auto resting = std::make_shared<app::ScoreDocument>();
  resting->title = "乙";
  resting->body = "5 6";
  auto active = std::make_shared<app::ScoreDocument>();
  active->body = "1 2";
  active->mark_clean();
  std::vector<app::DocumentPtr> docs{resting, active};
  EditorState widgets{{"甲", "G", "", "96"}, "1 2 3 4", std::nullopt, active->clean_snapshot, std::nullopt};
  keeper.keep_copy(docs, 1, widgets);
  active->body = "changed after the copy";  // the store moves on; the copy does not
  bool written = false;
  std::thread([&] { written = keeper.write_copy(); }).join();
  ASSERT_TRUE(written);
  const app::Json draft = *app::load_draft(path);
  EXPECT_EQ(draft["active_index"], 1);
  EXPECT_EQ(draft["documents"][0]["body"], "5 6");
  EXPECT_EQ(draft["documents"][1]["title"], "甲");
  EXPECT_EQ(draft["documents"][1]["body"], "1 2 3 4");
  EXPECT_EQ(draft["documents"][1]["bpm"], 96);
  EXPECT_EQ(draft["documents"][1]["dirty"], true);

  keeper.clear();  // given up at the exit question
  EXPECT_TRUE(keeper.write_copy());
  EXPECT_FALSE(std::filesystem::exists(path));
}

namespace {

// Runs `work` in a child process that then ends at once, as a crash would: no destructors,
// no later write. Returns what it said.
std::string in_child(const std::function<std::string()>& work) {
  int out[2];
  if (::pipe(out) != 0) return "<pipe>";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    const std::string said = work();
    [[maybe_unused]] auto n = ::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) said.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return said;
}

std::string offered_titles() {
  const std::optional<app::Json> draft = app::load_draft();
  if (!draft) return "none";
  std::string titles;
  for (const app::Json& e : (*draft)["documents"]) titles += (titles.empty() ? "" : ",") + e["title"].get<std::string>();
  return titles;
}

}  // namespace

// Seven orphaned documents, Yes, and a crash before the first autosave: the next start offers
// each of the seven once, not the two set aside a second time.
TEST(draft_keeper, a_crash_right_after_a_restore_duplicates_nothing) {
  test_support::TempDir tmp;
  test_support::ScopedEnv user("NUMBRA_USER_DIR", tmp.path().string());
  const std::string left = in_child([] {
    std::vector<app::DocumentPtr> docs;
    for (int i = 0; i < 7; ++i) {
      auto d = std::make_shared<app::ScoreDocument>();
      d->title = "Q" + std::to_string(i);
      d->body = "1 2";
      docs.push_back(d);
    }
    return std::string(app::maybe_write_draft(docs, 0).ok ? "ok" : "fail");
  });
  ASSERT_EQ(left, "ok");
  for (const DraftRestoreStyle& style : {QT_DRAFT_RESTORE, TK_DRAFT_RESTORE}) {
    const std::string restored = in_child([&] {
      DraftKeeper keeper;
      const app::Json draft = *app::load_draft();
      const DraftOffer offer = *draft_offer(draft);
      keeper.set_aside_rest(draft, offer);
      const RestoredDraft r = restore_draft(draft, offer, style);
      keeper.restored(r.documents, r.active_index);
      return std::to_string(r.documents.size());
    });
    EXPECT_EQ(restored, "5");
    EXPECT_EQ(in_child(offered_titles), "Q0,Q1,Q2,Q3,Q4,Q5,Q6");
  }
}

TEST(quit_question, tk_names_the_first_five) {
  EXPECT_EQ(tk_quit_question({"a", "b", "c", "d", "e", "f"}),
            "有 6 份曲谱尚未保存：\na、b、c、d、e\n\n是：逐份保存后退出\n否：不保存并退出（可稍后从草稿恢复）\n取消：不退出");
}
