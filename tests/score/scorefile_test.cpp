/*
 * Tests the score module's name, path and text-file helpers. safe_filename turns a title into a
 * file name, and page_output_path names exported page images. is_comment decides which lines the
 * reader skips, and write_score_text writes the layout the reader expects. read_text_file detects
 * the encoding, and resolve_score_path finds a score from a typed name. The TempDir fixture gives
 * each test a fresh directory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "numbra/score/scorefile.h"
#include "numbra/support/errors.h"
#include "numbra/support/files.h"
#include "tests/fixtures/test_support.h"

using namespace numbra;
namespace fs = std::filesystem;
using test_support::error_of;

namespace {

// The fixture shares its name with test_support::TempDir, so the member names the helper type with
// its namespace.
class TempDir : public ::testing::Test {
 protected:
  fs::path put(const std::string& name, std::string_view bytes) {
    const fs::path p = dir_ / name;
    // Parent folders are created so names such as "score/song.txt" can be written.
    fs::create_directories(p.parent_path());
    files::write_bytes(p, bytes);
    return p;
  }
  test_support::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

}  // namespace

TEST(scorefile_names, safe_filename_replaces_forbidden_runs_and_trims_dots) {
  struct Case {
    const char* title;
    const char* name;
  } cases[] = {
      {"a/b:c", "a_b_c"},
      {"  . x . ", "x"},
      {"\u3000小星星\u3000", "小星星"},
      {"what?<>|\"*", "what_"},
      {"a\\\\b", "a_b"},
      {"\t.x\u3000.", "x\u3000"},  // only blanks and dots come off after the replacement
  };
  for (const Case& c : cases) EXPECT_EQ(safe_filename(c.title), c.name) << c.title;
  // The length 3 keeps the NUL, which is replaced like the other forbidden characters.
  EXPECT_EQ(safe_filename(std::string("a\0b", 3)), "a_b");
  // A title that trims away completely is an Error quoting the original title.
  EXPECT_EQ(error_of<Error>([] { safe_filename(" ... "); }), "曲名无法用作文件名：' ... '");
  EXPECT_EQ(error_of<Error>([] { safe_filename(""); }), "曲名无法用作文件名：''");
}

// Format is base, "_" and variant, then a page number only when the total exceeds 1, zero-padded
// to two digits ("02") and wider when needed ("100"). ".png" is the default extension. A total of
// 0 names the file like a single page.
TEST(scorefile_names, page_output_path_numbers_pages_only_when_there_are_several) {
  EXPECT_EQ(page_output_path("/o/song", "white"), "/o/song_white.png");
  EXPECT_EQ(page_output_path("/o/song", "black", 1, 1, ".jpg"), "/o/song_black.jpg");
  EXPECT_EQ(page_output_path("/o/song", "white", 2, 3), "/o/song_white_02.png");
  EXPECT_EQ(page_output_path("/o/song", "white", 10, 12, ".webp"), "/o/song_white_10.webp");
  EXPECT_EQ(page_output_path("/o/song", "white", 100, 120), "/o/song_white_100.png");
  EXPECT_EQ(page_output_path("s", "white", 1, 0), "s_white.png");
}

// After leading blanks (U+3000 included), a comment is "#" followed by the end or a blank. "#1 2
// 3" and "##" are score text, a full-width "＃" is not a hash, and a "#" later in the line does not
// count.
TEST(scorefile_names, comment_lines_need_blank_or_nothing_after_the_hash) {
  for (const char* yes : {"#", "  # 小星星", "#\t", "\u3000#\u3000x"}) EXPECT_TRUE(is_comment(yes)) << yes;
  for (const char* no : {"#1 2 3", "##", "", "1 # 2", "＃ x"}) EXPECT_FALSE(is_comment(no)) << no;
}

TEST_F(TempDir, write_score_text_writes_title_header_blank_line_and_body) {
  const fs::path p = dir_ / "sub" / "song.txt";
  // The "sub" folder does not exist beforehand, so the writer creates it. Body lines at both ends
  // that are blank are dropped and one final newline is added. Header lines are written only for
  // set fields, as "name:value" with no space.
  write_score_text(p, "小星星", std::string_view("\n\n1 1 5 5\n6 6 5 -\n\n"),
                   ScoreHeader{.key = "#F", .time_signature = "3/4", .bpm = 96});
  EXPECT_EQ(files::read_bytes(p), "小星星\n曲调:#F\n拍号:3/4\nBPM:96\n\n1 1 5 5\n6 6 5 -\n");

  // The NumberedLine overload ignores the line numbers. With no header, the title is followed
  // directly by the blank separator line.
  write_score_text(p, "t", std::vector<NumberedLine>{{3, "1 2"}, {7, "3 4"}});
  EXPECT_EQ(files::read_bytes(p), "t\n\n1 2\n3 4\n");
  // An empty body still yields title, header and the blank separator.
  write_score_text(p, "t", std::string_view(""), ScoreHeader{.bpm = 30});
  EXPECT_EQ(files::read_bytes(p), "t\nBPM:30\n\n");
}

// Refused titles are ones that read back as a comment, ones blank after trimming (U+3000
// included), and ones with a newline, which the message shows escaped. No file is created on
// refusal. "#1 开头" is allowed because it is not a comment.
TEST_F(TempDir, write_score_text_refuses_titles_the_reader_would_skip) {
  const fs::path p = dir_ / "x.txt";
  EXPECT_EQ(error_of<Error>([&] { write_score_text(p, "# 小星星", std::string_view("1")); }),
            "曲名 '# 小星星' 会被当成注释行（# 后面跟空白），读谱时找不到；请去掉开头的 #");
  EXPECT_EQ(error_of<Error>([&] { write_score_text(p, " \u3000", std::string_view("1")); }), "曲名不能为空");
  EXPECT_EQ(error_of<Error>([&] { write_score_text(p, "a\nb", std::string_view("1")); }), "曲名不能换行：'a\\nb'");
  EXPECT_FALSE(fs::exists(p));
  EXPECT_NO_THROW(write_score_text(p, "#1 开头", std::string_view("1")));
}

TEST_F(TempDir, write_score_text_reports_an_unwritable_place) {
  // A regular file sits where a folder is needed, and the error must name that file's path.
  put("blocker", "file");
  const std::string message = error_of<Error>([&] { write_score_text(dir_ / "blocker" / "x.txt", "t", std::string_view("1")); });
  EXPECT_THAT(message, ::testing::HasSubstr((dir_ / "blocker").string()));
}

TEST_F(TempDir, read_text_file_detects_the_encoding_in_order) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* text;
  } cases[] = {
      {"utf8", "小星星\n1 2", "小星星\n1 2"},
      {"utf8-bom", "\xEF\xBB\xBF小星星", "小星星"},
      {"utf16le-bom", std::string("\xFF\xFE\x0F\x5C\x31\x00", 6), "小1"},
      {"utf16be-bom", std::string("\xFE\xFF\x5C\x0F\x00\x31", 6), "小1"},
      {"gb18030", "\xD0\xA1\xD0\xC7\xD0\xC7 \xB8\xE8", "小星星 歌"},
      // Without its mark, UTF-16 is never guessed: these bytes read as GB18030.
      {"utf16-no-bom", "\xC4\xE3", "你"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_text_file(put(c.name, c.bytes)), c.text) << c.name;
  }
  // An undecodable file reports both decoders tried, with the path.
  const fs::path bad = put("bad.txt", "\x80\xFF\xFE\x00");
  EXPECT_EQ(error_of<Error>([&] { read_text_file(bad); }),
            "谱文件编码无法识别（已尝试 utf-8-sig / gb18030）：" + bad.string());
  // A broken UTF-16 text after its mark falls through to the other decoders.
  const fs::path odd = put("odd.txt", std::string("\xFF\xFE\x00\xD8", 4));
  EXPECT_EQ(error_of<Error>([&] { read_text_file(odd); }),
            "谱文件编码无法识别（已尝试 utf-8-sig / gb18030）：" + odd.string());
  // A missing file raises OSError rather than a formatted Error.
  EXPECT_THROW(read_text_file(dir_ / "missing.txt"), OSError);
}

TEST_F(TempDir, resolve_score_path_tries_the_candidates_in_order) {
  // The name is trimmed and tried with ".txt" in the current directory, then in the scores folder.
  // Folders in the name are dropped ("elsewhere/song.txt" → scores/song.txt). For "x.md",
  // "x.md.txt" wins and "x.txt" is used only after it is removed.
  const fs::path scores = dir_ / "score";
  put("score/song.txt", "t\n1");
  put("score/x.txt", "t\n1");
  put("score/x.md.txt", "t\n1");
  put("here.txt", "t\n1");
  const fs::path cwd = fs::current_path();
  // This changes the process-wide working directory. The EXPECTs below do not abort, so the
  // restore at the end always runs.
  fs::current_path(dir_);
  EXPECT_EQ(resolve_score_path(" here ", scores), (dir_ / "here.txt").string());
  EXPECT_EQ(resolve_score_path("song", scores), (scores / "song.txt").string());
  EXPECT_EQ(resolve_score_path("elsewhere/song.txt", scores), (scores / "song.txt").string());
  EXPECT_EQ(resolve_score_path("x.md", scores), (scores / "x.md.txt").string());
  fs::remove(scores / "x.md.txt");
  EXPECT_EQ(resolve_score_path("x.md", scores), (scores / "x.txt").string());
  // An unknown name lists both places searched, and a blank name has its own message.
  EXPECT_EQ(error_of<Error>([&] { resolve_score_path("nope", scores); }),
            "谱文件不存在：nope（已在当前目录与 " + scores.string() + " 查找）");
  EXPECT_EQ(error_of<Error>([&] { resolve_score_path(" \u3000", scores); }), "未指定谱文件");
  EXPECT_THROW(resolve_score_path("score", scores), FileNotFoundError);  // a folder is no file
  fs::current_path(cwd);
}
