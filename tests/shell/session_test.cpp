#include <gtest/gtest.h>

#include <filesystem>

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

TEST(quit_question, tk_names_the_first_five) {
  EXPECT_EQ(tk_quit_question({"a", "b", "c", "d", "e", "f"}),
            "有 6 份曲谱尚未保存：\na、b、c、d、e\n\n是：逐份保存后退出\n否：不保存并退出（可稍后从草稿恢复）\n取消：不退出");
}
