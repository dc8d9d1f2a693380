/*
 * Tests reading score files from disk. load_score_raw splits a file into title, header fields and
 * raw body, and records the 1-based file line where the body starts. load_score goes further: it
 * strips each body line, drops blank and comment lines, and pairs what is left with its file line
 * number. Unreadable input raises Error, usually with the path in the message. The ReadDir fixture
 * writes every case's bytes into a fresh temporary directory first, so real decoding and line
 * splitting run.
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

// dir_ is initialised from tmp_ because members initialise in declaration order, so tmp_ must stay
// declared first.
class ReadDir : public ::testing::Test {
 protected:
  // Writes the bytes under the temporary directory. The default name "s.txt" is overwritten on
  // each call, so a case loop reuses one file.
  fs::path put(std::string_view bytes, const std::string& name = "s.txt") {
    const fs::path p = dir_ / name;
    files::write_bytes(p, bytes);
    return p;
  }
  test_support::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

}  // namespace

TEST_F(ReadDir, header_walk_finds_title_and_header_after_blanks_and_comments) {
  struct Case {
    const char* text;
    const char* title;
    const char* key;
    const char* time;
    std::optional<int> bpm;
    const char* body;
    int body_start;
  } cases[] = {
      {"\n# 注释\n\u3000\n  小星星  \nKey: c\ntime signature: 3/4\n\n1 2 3\n", "小星星", "C", "3/4", {}, "1 2 3", 8},
      {"t\nbB\n1 2", "t", "bB", "", {}, "1 2", 3},
      {"t\r\n# lost\r\n拍号：6/8\r\n# kept\r\n1 2\r\n\r\n", "t", "", "6/8", {}, "# kept\n1 2", 4},
      {"t\n#1 2 3\n", "t", "", "", {}, "#1 2 3", 2},
      // A tempo line right after the title is the header's BPM, also after a BPM line.
      {"t\nBPM: 80\n速度: 96\n1\n速度: 60\n1", "t", "", "", 96, "1\n速度: 60\n1", 4},
      {"t\rC\r\r\r  1 2\r", "t", "C", "", {}, "  1 2", 5},
  };
  for (const Case& c : cases) {
    const RawScore raw = load_score_raw(put(c.text));
    EXPECT_EQ(raw.title, c.title) << c.text;
    EXPECT_EQ(raw.key, c.key) << c.text;
    EXPECT_EQ(raw.time_signature, c.time) << c.text;
    EXPECT_EQ(raw.bpm, c.bpm) << c.text;
    EXPECT_EQ(raw.body, c.body) << c.text;
    EXPECT_EQ(raw.body_start, c.body_start) << c.text;
  }
}

TEST_F(ReadDir, load_score_numbers_the_stripped_body_lines_by_file_line) {
  const LoadedScore s = load_score(put("歌\n曲调:G\n\n  1 2 3 4 |\n\n# c\n一 二 三 四\n速度: 90\n5 6 7 1'\n"));
  EXPECT_EQ(s.title, "歌");
  EXPECT_EQ(s.key, "G");
  EXPECT_EQ(s.lines, (std::vector<NumberedLine>{{4, "1 2 3 4 |"}, {7, "一 二 三 四"}, {8, "速度: 90"}, {9, "5 6 7 1'"}}));
}

TEST_F(ReadDir, written_files_read_back_with_the_same_values) {
  const fs::path p = dir_ / "round.txt";
  write_score_text(p, "小星星", std::string_view("1 1 5 5 | 6 6 5 - |\n一 闪 一 闪"),
                   ScoreHeader{.key = "#F", .time_signature = "3/4", .bpm = 96});
  const RawScore raw = load_score_raw(p);
  EXPECT_EQ(raw, (RawScore{.title = "小星星", .body = "1 1 5 5 | 6 6 5 - |\n一 闪 一 闪", .body_start = 6,
                           .key = "#F", .time_signature = "3/4", .bpm = 96}));
}

// A missing path and a directory give the same "does not exist" message. A file of only blank and
// comment lines has no title. A title and header without score lines fails only in load_score. The
// unsupported-metre and BPM-range messages carry no path.
TEST_F(ReadDir, unreadable_scores_fail_with_the_file_in_the_message) {
  const fs::path missing = dir_ / "missing.txt";
  EXPECT_EQ(error_of<Error>([&] { load_score_raw(missing); }), "谱文件不存在：" + missing.string());
  EXPECT_EQ(error_of<Error>([&] { load_score_raw(dir_); }), "谱文件不存在：" + dir_.string());
  const fs::path empty = put("\n \n# only\n", "empty.txt");
  EXPECT_EQ(error_of<Error>([&] { load_score_raw(empty); }), "谱文件缺少曲名：" + empty.string());
  const fs::path bare = put("t\n曲调: C\n\n# none\n", "bare.txt");
  EXPECT_EQ(error_of<Error>([&] { load_score(bare); }), "谱文件没有有效谱行：" + bare.string());
  // The length 11 is passed so the embedded NUL bytes stay in the string.
  const fs::path binary = put(std::string("\x89PNG\r\n\x1a\n\0\0\xff", 11), "binary.txt");
  EXPECT_EQ(error_of<Error>([&] { load_score(binary); }),
            "谱文件编码无法识别（已尝试 utf-8-sig / gb18030）：" + binary.string());
  EXPECT_EQ(error_of<Error>([&] { load_score(put("t\n拍号: 5/4\n1", "bad.txt")); }),
            "暂不支持拍号 '5/4'，可选：2/4、3/4、4/4、6/8");
  EXPECT_EQ(error_of<Error>([&] { load_score(put("t\nBPM: 500\n1", "bpm.txt")); }), "BPM 应在 30–300 之间");
}

// An unmarked GB18030 file and a UTF-8 file with a byte-order mark must give identical numbered
// lines.
TEST_F(ReadDir, gb18030_files_with_lyrics_read_like_utf8_ones) {
  // "歌" = B8E8, "词" = B4CA in GB18030.
  const LoadedScore s = load_score(put("t\n1 2\n\xB8\xE8 \xB4\xCA\n"));
  EXPECT_EQ(s.lines, (std::vector<NumberedLine>{{2, "1 2"}, {3, "歌 词"}}));
  const LoadedScore bom = load_score(put("\xEF\xBB\xBFt\n1 2\n歌 词\n", "bom.txt"));
  EXPECT_EQ(bom.lines, s.lines);
}
