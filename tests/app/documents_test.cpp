/*
 * Checks ScoreDocument's dirty tracking, the blank-placeholder test, display_name and paths_equal.
 * A document counts as dirty when any of six fields differs from the values recorded by
 * mark_clean. is_blank_placeholder needs a clean document whose fields match the defaults after
 * blanks are trimmed.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "numbra/app/app.h"

using namespace numbra;
using namespace numbra::app;

// A fresh document has no clean snapshot yet, so it is dirty and not a placeholder until
// mark_clean runs.
TEST(documents, default_document_is_dirty_until_marked_clean) {
  ScoreDocument doc;
  EXPECT_EQ(doc.title, "未命名");
  EXPECT_EQ(doc.body, "1 2 3 4 | 5 6 7 1\n");
  EXPECT_TRUE(doc.is_dirty());
  EXPECT_FALSE(is_blank_placeholder(doc));
  doc.mark_clean();
  EXPECT_FALSE(doc.is_dirty());
  EXPECT_TRUE(is_blank_placeholder(doc));
}

TEST(documents, any_of_the_six_snapshot_fields_makes_it_dirty) {
  using Edit = void (*)(ScoreDocument&);
  // Each lambda changes one field, and a new document for each edit keeps the cases apart.
  const Edit edits[] = {
      [](ScoreDocument& d) { d.title = "小星星"; },
      [](ScoreDocument& d) { d.key = "G"; },
      [](ScoreDocument& d) { d.time_signature = "3/4"; },
      [](ScoreDocument& d) { d.bpm = "96"; },
      [](ScoreDocument& d) { d.body += " "; },
      [](ScoreDocument& d) { d.source_file = "a.txt"; },
  };
  for (std::size_t i = 0; i < std::size(edits); ++i) {
    ScoreDocument doc;
    doc.mark_clean();
    edits[i](doc);
    EXPECT_TRUE(doc.is_dirty()) << "field " << i;
  }
  // Selection and play context are not part of the snapshot.
  ScoreDocument doc;
  doc.mark_clean();
  doc.sel = SelectionKey{3, 1};
  EXPECT_FALSE(doc.is_dirty());
  // Changing a field back makes the document clean again.
  doc.title = "x";
  doc.title = "未命名";
  EXPECT_FALSE(doc.is_dirty());
}

TEST(documents, placeholder_tolerates_crlf_and_blanks_but_not_an_empty_file_name) {
  ScoreDocument doc;
  // Leading blanks, CRLF endings and trailing blank lines do not stop the default body from
  // matching.
  doc.body = "  1 2 3 4 | 5 6 7 1\r\n\r\n";
  doc.title = " 未命名 ";
  doc.key = "  ";
  doc.mark_clean();
  EXPECT_TRUE(is_blank_placeholder(doc));

  ScoreDocument empty_title;
  // An empty title still qualifies. A source_file set to an empty string does not, because the
  // field then holds a value rather than none.
  empty_title.title = "";
  empty_title.mark_clean();
  EXPECT_TRUE(is_blank_placeholder(empty_title));

  ScoreDocument with_empty_path;
  with_empty_path.source_file = "";
  with_empty_path.mark_clean();
  EXPECT_FALSE(is_blank_placeholder(with_empty_path));

  ScoreDocument other;
  other.bpm = "90";
  other.mark_clean();
  EXPECT_FALSE(is_blank_placeholder(other));
}

TEST(documents, display_name_prefers_file_then_title) {
  ScoreDocument doc;
  // display_name uses the file-name part of source_file when one is set. Otherwise it uses the
  // trimmed title, and if the title is only blanks, U+3000 included, a fixed fallback name.
  doc.source_file = "/music/score/小星星.txt";
  EXPECT_EQ(doc.display_name(), "小星星.txt");
  doc.source_file = "";
  doc.title = "  欢乐颂 ";
  EXPECT_EQ(doc.display_name(), "欢乐颂");
  doc.title = " \u3000";
  EXPECT_EQ(doc.display_name(), "未命名曲谱");
}

TEST(documents, paths_equal_after_making_absolute) {
  namespace fs = std::filesystem;
  const std::string cwd = fs::current_path().string();
  // Empty or missing paths never compare equal, not even to each other. Other paths are compared
  // after being made absolute and normalized, so "..", "./", doubled slashes and trailing slashes
  // make no difference.
  EXPECT_FALSE(paths_equal(std::string(""), std::string("")));
  EXPECT_FALSE(paths_equal(std::string(""), std::string("a.txt")));
  EXPECT_FALSE(paths_equal(std::nullopt, std::string("a.txt")));
  EXPECT_TRUE(paths_equal(std::string("a.txt"), cwd + "/a.txt"));
  EXPECT_TRUE(paths_equal(std::string("x/../score//a.txt"), std::string("./score/a.txt")));
  EXPECT_TRUE(paths_equal(std::string("/tmp/score/"), std::string("/tmp/score")));
  EXPECT_FALSE(paths_equal(std::string("/tmp/a.txt"), std::string("/tmp/b.txt")));
#ifdef _WIN32
  // On Windows, differences in letter case and separator are ignored.
  EXPECT_TRUE(paths_equal(std::string("C:\\Score\\A.txt"), std::string("c:/score/a.txt")));
#else
  // Linux compares file names by case.
  EXPECT_FALSE(paths_equal(std::string("/tmp/A.txt"), std::string("/tmp/a.txt")));
#endif
}
