/*
 * Checks the header readers both windows share and the save path built on them. The key and
 * time-signature readers take a per-window style, while the BPM reader does not, and read_header
 * combines them for the preview without failing. prepare_score_for_save validates the fields and
 * body for a Save or an Export, returning either a PreparedScore or the first Refusal. The
 * remaining calls turn a score back into field texts, propose a file path from a title or a source
 * file, and write the file for the active tab of a DocumentStore.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "numbra/app/document_store.h"
#include "numbra/score/parser.h"
#include "numbra/shell/header.h"
#include "tests/fixtures/test_support.h"

using namespace numbra;
using namespace numbra::shell;

namespace {

// Expected text of every key error; the Qt errors in the cases below are compared against it.
const std::string KEY_MESSAGE = "曲调格式应为 A–G、#A–#G 或 bA–bG，例如 C、#F、bB";

// Reads the whole file in binary mode, so line endings are compared byte for byte.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(header_fields, key_reading_differs_between_the_windows) {
  // Each case gives the typed text and, for each window, the value that is read and whether an
  // error is reported.
  struct Case {
    const char* typed;
    const char* qt_value;
    bool qt_error;
    const char* tk_value;
    bool tk_error;
  } cases[] = {
      {"", "", false, "", false},
      {" f ", "F", false, "F", false},
      {"b", "B", false, "B", false},
      {"bb", "bB", false, "bB", false},
      {"＃f", "#F", false, "#F", false},
      {"ｂB", "bB", false, "bB", false},
      // A lone "#" is still being typed in the Tk window; Qt reports it.
      {"#", "#", true, "", false},
      {"#H", "#H", true, "", true},
  };
  // Both windows trim the text, upper-case the note letter and map full-width ＃ and ｂ to ASCII.
  // They differ only on unfinished or invalid keys: Qt keeps the text and reports it, while Tk
  // yields an empty value and reports an error only for #H.
  for (const auto& c : cases) {
    auto qt = read_key_field(c.typed, QT_HEADER_READ);
    auto tk = read_key_field(c.typed, TK_HEADER_READ);
    EXPECT_EQ(qt.value, c.qt_value) << c.typed;
    EXPECT_EQ(tk.value, c.tk_value) << c.typed;
    EXPECT_EQ(qt.error.has_value(), c.qt_error) << c.typed;
    EXPECT_EQ(tk.error.has_value(), c.tk_error) << c.typed;
    if (qt.error) {
      EXPECT_EQ(*qt.error, KEY_MESSAGE);
    }
  }
}

TEST(header_fields, refused_time_signature_and_bpm) {
  // Qt keeps a refused signature as typed and attaches the same message normalize_time_signature
  // throws; Tk drops it to an empty value and maps a full-width slash to ASCII.
  auto qt = read_time_signature_field("5/4", QT_HEADER_READ);
  EXPECT_EQ(qt.value, "5/4");
  ASSERT_TRUE(qt.error);
  EXPECT_EQ(*qt.error, test_support::error_of([] { normalize_time_signature("5/4"); }));
  EXPECT_EQ(read_time_signature_field("5/4", TK_HEADER_READ).value, "");
  EXPECT_EQ(read_time_signature_field("3／4", TK_HEADER_READ).value, "3/4");

  // The BPM text is trimmed. A number out of range and a non-number get different messages, a
  // refused value leaves no number, and an empty field is no error.
  EXPECT_EQ(read_bpm_field(" 90 ").value, 90);
  EXPECT_EQ(read_bpm_field("500").error.value_or(""), "BPM 应在 30–300 之间");
  EXPECT_FALSE(read_bpm_field("500").value);
  EXPECT_EQ(read_bpm_field("9x").error.value_or(""), "BPM 应为 30–300 的整数");
  EXPECT_FALSE(read_bpm_field("").error);
}

TEST(header_fields, preview_header_never_fails_and_lists_errors_in_order) {
  // The preview swaps a blank title for a placeholder title, and errors() returns the key error
  // before the BPM error, in field order.
  HeaderValues v = read_header({" ", "#H", "4/4", "500"}, QT_HEADER_READ);
  EXPECT_EQ(v.title, "简  谱");
  EXPECT_EQ(v.time_signature, "4/4");
  EXPECT_FALSE(v.bpm);
  EXPECT_EQ(v.errors(), (std::vector<std::string>{KEY_MESSAGE, "BPM 应在 30–300 之间"}));
  EXPECT_EQ(read_header({" 小星星 ", "", "", "96"}, TK_HEADER_READ).title, "小星星");
}

TEST(save_check, first_failing_check_names_its_box) {
  const std::string body = "1 2 3 4\n";
  // The first case reports the blank title even though the key #H is also wrong, so the title is
  // checked first. A body of comment and blank lines counts as empty, and the action word shows in
  // the titles of the title and body refusals.
  struct Case {
    HeaderFields fields;
    std::string body;
    const char* action;
    Refusal refusal;
  } cases[] = {
      {{" ", "#H", "", ""}, body, "保存", {"无法保存", "请先填写曲名"}},
      {{"歌", "#", "", ""}, body, "保存", {"曲调有误", "请输入完整曲调，例如 C、#F、bB"}},
      {{"歌", "H", "", ""}, body, "导出", {"曲调有误", KEY_MESSAGE}},
      {{"歌", "", "", "abc"}, body, "保存", {"BPM 有误", "BPM 应为 30–300 的整数"}},
      {{"歌", "", "", ""}, "# 只有注释\n\n#\n", "导出", {"无法导出", "谱面不能为空"}},
      {{"歌", "", "", ""}, "", "保存", {"无法保存", "谱面不能为空"}},
  };
  for (const auto& c : cases) {
    // No case yields a score, and each yields exactly the expected title and text.
    SaveCheck check = prepare_score_for_save(c.fields, c.body, c.action);
    EXPECT_FALSE(check.score);
    ASSERT_TRUE(check.refusal) << c.refusal.text;
    EXPECT_EQ(*check.refusal, c.refusal);
  }
  // Called without an action word; 7/8 is refused under the time-signature title.
  auto ts = prepare_score_for_save({"歌", "", "7/8", ""}, body);
  ASSERT_TRUE(ts.refusal);
  EXPECT_EQ(ts.refusal->title, "拍号有误");
}

TEST(save_check, normalises_the_header_and_keeps_the_body_as_typed) {
  const std::string body = "# 前奏\n  1 2 3 4 |\n\n";
  // The header fields are trimmed and normalised (bb becomes bB, and " 96 " becomes 96), while the
  // body is kept exactly as typed, comment and blank lines included.
  SaveCheck check = prepare_score_for_save({" 小星星 ", "bb", " 3/4 ", " 96 "}, body);
  ASSERT_TRUE(check.score);
  EXPECT_EQ(*check.score, (PreparedScore{"小星星", "bB", "3/4", 96, body}));
  // saved_field_texts gives the texts the boxes hold after a save; a score without a BPM gives an
  // empty BPM text.
  EXPECT_EQ(saved_field_texts(*check.score), (HeaderFields{"小星星", "bB", "3/4", "96"}));
  auto bare = prepare_score_for_save({"歌", "", "", ""}, body);
  ASSERT_TRUE(bare.score);
  EXPECT_EQ(saved_field_texts(*bare.score).bpm, "");
}

TEST(save_path, proposal_from_file_or_safe_title) {
  const std::filesystem::path dir = "/scores";
  // Without a source file, the title becomes a file name in dir: "/" and ":" turn into "_", the
  // blank stays and ".txt" is added. An existing source file wins over the title, and a title with
  // nothing usable gives no path.
  EXPECT_EQ(proposed_save_path("a/b: c", std::nullopt, dir), dir / "a_b_ c.txt");
  EXPECT_EQ(proposed_save_path("歌", "/else/where.txt", dir), std::filesystem::path("/else/where.txt"));
  EXPECT_EQ(proposed_save_path(" . . ", std::nullopt, dir), std::nullopt);
}

TEST(save_write, refuses_a_file_another_tab_holds_and_reports_write_errors) {
  test_support::TempDir tmp;
  const std::string held = tmp.file("held.txt");
  const std::string own = tmp.file("own.txt");
  app::DocumentStore store;
  auto other = std::make_shared<app::ScoreDocument>();
  other->source_file = held;
  other->title = "别的";
  store.bootstrap(other);
  auto active = std::make_shared<app::ScoreDocument>();
  active->source_file = own;
  store.append(active);

  PreparedScore score{"小星星", "G", "3/4", 96, "1 2 3\n"};
  // Another tab holds held.txt, so the write is refused, names that tab by its file name and
  // leaves no file behind.
  SaveOutcome refused = write_score_for_active(store, held, score);
  EXPECT_EQ(refused.kind, SaveOutcome::OpenElsewhere);
  EXPECT_EQ(refused.other_tab, "held.txt");
  EXPECT_FALSE(std::filesystem::exists(held));

  // Over its own file, and over a path no tab holds.
  for (const std::string& path : {own, tmp.file("new.txt")}) {
    // Both the active tab's own file and a path no tab holds are written.
    SaveOutcome ok = write_score_for_active(store, path, score);
    ASSERT_EQ(ok.kind, SaveOutcome::Written) << ok.message;
    EXPECT_EQ(ok.path, path);
    // The written file holds the title line, then the key, time signature and BPM lines, a blank
    // line and the body.
    EXPECT_EQ(read_file(path), "小星星\n曲调:G\n拍号:3/4\nBPM:96\n\n1 2 3\n");
  }

  // A folder where the file should go: the error comes back as text, nothing is thrown.
  std::filesystem::create_directory(tmp.file("dir.txt"));
  SaveOutcome failed = write_score_for_active(store, tmp.file("dir.txt"), score);
  EXPECT_EQ(failed.kind, SaveOutcome::Failed);
  EXPECT_FALSE(failed.message.empty());
}
