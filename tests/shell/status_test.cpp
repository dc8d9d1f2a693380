#include <gtest/gtest.h>

#include "numbra/app/preview.h"
#include "numbra/shell/status.h"

using namespace numbra;
using namespace numbra::shell;

namespace {

PreviewSummary summary_of(const app::PreviewParseResult& parse) {
  PreviewSummary s;
  s.parse = &parse;
  s.page_mode = "long";
  s.page = "9:16";
  s.density = "standard";
  s.zoom_text = "适应宽度";
  return s;
}

}  // namespace

TEST(preview_status, summary_names_lines_notes_bpm_layout_and_pages) {
  const auto parse = app::parse_score_body("1 2 3 4 | 5 6 7 1\n1 2 3 4 | 5 6 7 1\n\n# c\n1 2 3 4 | 5 6 7 1\n");
  PreviewSummary s = summary_of(parse);
  s.bpm = 90;
  EXPECT_EQ(compose_preview_status(s),
            (StatusReport{"3 行 · 约 24 音 · BPM 90 · 长图 9:16 · 标准 · 适应宽度", false,
                          std::string(DEFAULT_STATUS_HINT)}));
  s.bpm.reset();
  s.page_mode = "paged";
  s.page = "A4";
  s.density = "loose";
  s.zoom_text = "100%";
  s.page_count = 2;
  EXPECT_EQ(compose_preview_status(s).text, "3 行 · 约 24 音 · 分页 A4 · 宽松 · 100% · 共 2 页");
}

TEST(preview_status, header_and_parse_errors_lead_as_errors) {
  const auto parse = app::parse_score_body("1 2 3 4\n5 6 7 1\n1 2 x 3\n");
  ASSERT_EQ(parse.errors.size(), 1u);
  PreviewSummary s = summary_of(parse);
  s.header_errors = {"BPM 应在 30–300 之间"};
  StatusReport r = compose_preview_status(s);
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.text, "BPM 应在 30–300 之间 · 1 处错误 · " + parse.errors[0].message);
  // An error always shows as the status itself in the Qt line.
  EXPECT_EQ(fold_hint_into_status(r).text, r.text);
}

TEST(preview_status, beat_hint_and_warning_hint) {
  // Second measure of the first line holds three beats under 4/4.
  const auto parse = app::parse_score_body("1 2 3 4 | 5 6 7\n");
  PreviewSummary s = summary_of(parse);
  s.time_signature_set = true;
  s.beat_issues = measure_beat_issues(*parse.parsed, "4/4");
  StatusReport r = compose_preview_status(s);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.hint, "第 1 谱行小节 2：时值合计 3，拍号期望 4");
  // Qt shows the hint alone, in the normal colour.
  EXPECT_EQ(fold_hint_into_status(r), (StatusReport{r.hint, false, std::string(DEFAULT_STATUS_HINT)}));

  // Lyrics longer than the notes: a warning wins over the beat hint.
  const auto warned = app::parse_score_body("1 2 3 4 | 5 6 7\n一 二 三 四 五 六 七 八 九\n");
  ASSERT_FALSE(warned.lyric_warnings.empty());
  PreviewSummary w = summary_of(warned);
  w.time_signature_set = true;
  w.beat_issues = measure_beat_issues(*warned.parsed, "4/4");
  EXPECT_EQ(compose_preview_status(w).hint, "⚠ " + warned.lyric_warnings[0]);

  // Without a time signature there is no beat hint.
  s.time_signature_set = false;
  EXPECT_EQ(fold_hint_into_status(compose_preview_status(s)).text,
            "1 行 · 约 7 音 · 长图 9:16 · 标准 · 适应宽度");
}

TEST(preview_status, empty_and_unparsed_bodies) {
  EXPECT_EQ(empty_body_status({}), (StatusReport{"等待输入…", false}));
  EXPECT_EQ(empty_body_status({"a", "b"}), (StatusReport{"a", true}));
  EXPECT_EQ(unparsed_page({}).message, "暂无法解析");
  const auto parse = app::parse_score_body("x 1 2\n");
  ASSERT_FALSE(parse.errors.empty());
  UnparsedPage page = unparsed_page(parse.errors);
  EXPECT_EQ(page.message, parse.errors[0].message);
  EXPECT_EQ(page.detail, parse.errors[0].suggestion.empty() ? "" : "建议：" + parse.errors[0].suggestion);
  EXPECT_EQ(render_failure_text("boom"), "渲染失败：boom");
}

TEST(status_line, tk_bullets_and_holds_a_young_error_against_preview_results) {
  StatusLine line(TK_STATUS_LINE);
  EXPECT_EQ(line.text(), "");
  EXPECT_EQ(line.hint(), DEFAULT_STATUS_HINT);
  line.set("  已删除小节 ");
  EXPECT_EQ(line.text(), "● 已删除小节");
  line.set("● 新建曲谱");
  EXPECT_EQ(line.text(), "● 新建曲谱");
  line.set("");
  EXPECT_EQ(line.text(), "");

  line.set("坏了", true, std::string("提示"), 10.0);
  EXPECT_FALSE(line.set_preview_result(StatusReport{"3 行", false, "别的"}, 11.0));
  EXPECT_EQ(line.text(), "● 坏了");
  EXPECT_EQ(line.hint(), "提示");
  EXPECT_TRUE(line.set_preview_result(StatusReport{"3 行", false, "别的"}, 13.0));
  EXPECT_EQ(line.text(), "● 3 行");
  EXPECT_FALSE(line.is_error());
  // Without a hint the hint stays; an empty one clears it.
  line.set("x", false, std::nullopt, 14.0);
  EXPECT_EQ(line.hint(), "别的");
  line.set("x", false, std::string(), 14.0);
  EXPECT_EQ(line.hint(), "");
  // Other reports replace an error at once.
  line.set("坏了", true, std::nullopt, 20.0);
  line.set("已插入小节：0 0 0", false, std::nullopt, 20.5);
  EXPECT_EQ(line.text(), "● 已插入小节：0 0 0");
}

TEST(status_line, qt_line_has_no_hold_and_gives_key_help_back) {
  StatusLine line(QT_STATUS_LINE);
  EXPECT_EQ(line.text(), DEFAULT_STATUS_HINT);
  line.set("坏了", true);
  EXPECT_TRUE(line.set_preview_result(StatusReport{"3 行", false}, 0.5));
  line.set("坏了", true);
  EXPECT_FALSE(line.show_key_help("1–7 改音"));
  EXPECT_EQ(line.text(), "坏了");
  line.set("已保存：a.txt");
  EXPECT_TRUE(line.show_key_help("1–7 改音"));
  EXPECT_EQ(line.text(), "1–7 改音");
  EXPECT_EQ(line.baseline(), "已保存：a.txt");
  EXPECT_TRUE(line.hide_key_help());
  EXPECT_EQ(line.text(), "已保存：a.txt");
  EXPECT_FALSE(line.hide_key_help());
  // A status set while the help shows ends it.
  line.show_key_help("1–7 改音");
  line.set("已关闭：b.txt");
  EXPECT_FALSE(line.showing_key_help());
  EXPECT_EQ(line.text(), "已关闭：b.txt");
}

TEST(status_line, autosave_notice_never_grows_and_never_covers_an_error) {
  struct Case {
    const char* current;
    const char* tk;
  } cases[] = {
      {"● 3 行 · 约 8 音", "● 3 行 · 约 8 音 · ✓ 草稿已自动保存"},
      {"● 3 行 · ✓ 草稿已自动保存", "● 3 行 · ✓ 草稿已自动保存"},
      {"● 3 行 · 已自动保存", "● 3 行 · ✓ 草稿已自动保存"},
      {"", "✓ 草稿已自动保存"},
      {"● ✓ 草稿已自动保存", "✓ 草稿已自动保存"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(autosave_status_text(c.current, true), c.tk) << c.current;
    EXPECT_EQ(autosave_status_text(c.current, false), "✓ 草稿已自动保存");
  }
  StatusLine tk(TK_STATUS_LINE);
  EXPECT_TRUE(tk.note_autosaved());
  EXPECT_TRUE(tk.note_autosaved());
  EXPECT_EQ(tk.text(), "● ✓ 草稿已自动保存");
  tk.set("写不进去", true);
  EXPECT_FALSE(tk.note_autosaved());
  EXPECT_EQ(tk.text(), "● 写不进去");
}

// Both windows put the notice after what the line says, so an outcome stays readable.
TEST(status_line, autosave_notice_keeps_an_outcome_in_both_windows) {
  StatusLine qt(QT_STATUS_LINE), tk(TK_STATUS_LINE);
  for (StatusLine* line : {&qt, &tk}) {
    line->set("已插入空小节：0 0 0（3/4）");
    EXPECT_TRUE(line->note_autosaved());
  }
  EXPECT_EQ(qt.text(), "已插入空小节：0 0 0（3/4） · ✓ 草稿已自动保存");
  EXPECT_EQ(tk.text(), "● 已插入空小节：0 0 0（3/4） · ✓ 草稿已自动保存");
  // Over the key help the notice follows the status the help covers.
  qt.set("第 1 谱行小节 2：时值合计 3，拍号期望 4");
  qt.show_key_help("1–7 改音");
  EXPECT_TRUE(qt.note_autosaved());
  EXPECT_EQ(qt.text(), "第 1 谱行小节 2：时值合计 3，拍号期望 4 · ✓ 草稿已自动保存");
  EXPECT_FALSE(qt.showing_key_help());
}

// A draft that cannot be written is reported once, as an error that refresh reports do not
// replace; the next write that works ends it.
TEST(status_line, a_failed_autosave_holds_until_a_write_works) {
  for (const StatusLineOptions& options : {QT_STATUS_LINE, TK_STATUS_LINE}) {
    StatusLine line(options);
    line.set("3 行 · 约 8 音");
    EXPECT_TRUE(line.note_autosave_failed(1.0));
    EXPECT_TRUE(line.is_error());
    EXPECT_EQ(line.baseline(), AUTOSAVE_FAILED_STATUS);
    EXPECT_FALSE(line.note_autosave_failed(11.0));  // the second failed tick says nothing new
    EXPECT_FALSE(line.set_preview_result(StatusReport{"3 行 · 约 9 音", false}, 30.0));
    EXPECT_FALSE(line.set_preview_result(StatusReport{"1 处错误", true}, 30.0));
    EXPECT_EQ(line.baseline(), AUTOSAVE_FAILED_STATUS);
    EXPECT_TRUE(line.note_autosaved(31.0));
    EXPECT_FALSE(line.is_error());
    EXPECT_EQ(line.baseline(), AUTOSAVED_STATUS);
    EXPECT_TRUE(line.set_preview_result(StatusReport{"3 行 · 约 9 音", false}, 32.0));
    // An action's outcome replaces the failure; refreshes then report as usual.
    line.note_autosave_failed(40.0);
    line.set("已保存：a.txt", false, std::nullopt, 41.0);
    EXPECT_TRUE(line.set_preview_result(StatusReport{"3 行", false}, 50.0));
    EXPECT_TRUE(line.autosave_failing());
  }
}

// A score error the failed autosave covered, or one a refresh found while the failure held
// the line, shows again once a write works; a score mended meanwhile gets the notice.
TEST(status_line, the_score_error_returns_when_the_autosave_failure_clears) {
  for (const StatusLineOptions& options : {QT_STATUS_LINE, TK_STATUS_LINE}) {
    StatusLine line(options);
    line.set("第 1 行：无法识别的记号 “--”", true, std::string("修正后自动恢复"), 1.0);
    ASSERT_TRUE(line.note_autosave_failed(10.0));
    EXPECT_TRUE(line.note_autosaved(20.0));
    EXPECT_TRUE(line.is_error());
    EXPECT_EQ(line.baseline(), "第 1 行：无法识别的记号 “--”");
    EXPECT_EQ(line.hint(), "修正后自动恢复");

    line.set("3 行 · 约 8 音", false, std::nullopt, 30.0);
    ASSERT_TRUE(line.note_autosave_failed(40.0));
    const StatusReport found{"1 处错误 · 第 2 行：小节拍数不对", true};
    ASSERT_TRUE(line.holds_against(found, 41.0));
    line.keep_under_failure(found);
    EXPECT_TRUE(line.note_autosaved(50.0));
    EXPECT_EQ(line.baseline(), found.text);
    EXPECT_TRUE(line.is_error());

    line.set("3 行 · 约 8 音", false, std::nullopt, 60.0);
    ASSERT_TRUE(line.note_autosave_failed(70.0));
    line.keep_under_failure(found);
    line.keep_under_failure(StatusReport{"3 行 · 约 9 音", false});  // mended before the write worked
    EXPECT_TRUE(line.note_autosaved(80.0));
    EXPECT_EQ(line.baseline(), AUTOSAVED_STATUS);
    EXPECT_FALSE(line.is_error());
  }
}

// A player's failure in the library's words reads as the program's own.
TEST(play_failure_text, names_what_happened_without_the_library_words) {
  const std::pair<const char*, const char*> cases[] = {
      {"播放失败：RuntimeError: SDL audio: Audio device already open", "播放失败：音频输出设备正被占用，请先停下别的声音"},
      {"播放失败：RuntimeError: SDL audio: No such audio device", "播放失败：打不开音频输出设备"},
      {"播放失败：FileNotFoundError: a.wav", "播放失败：找不到音频文件"},
      // The cause wins over the word "audio" in a path or a library's name.
      {"播放失败：FileNotFoundError: samples/audio.wav", "播放失败：找不到音频文件"},
      {"播放失败：MemoryError: audio buffer", "播放失败：内存不足"},
      // The device's own failure, though its words are a missing file's.
      {"播放失败：SDL audio: Couldn't open audio device: No such file or directory", "播放失败：打不开音频输出设备"},
      {"播放失败：no such file: take.wav", "播放失败：找不到音频文件"},
      {"播放失败：ValueError: bad header", "播放失败：音频出错"},
      {"播放失败：解码器不可用", "播放失败：解码器不可用"},
      {"发声组件不可用", "发声组件不可用"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(play_failure_text(in), out) << in;
}

TEST(status_chips, from_the_chip_context) {
  auto chips = chips_for(ChipContext{12, "4/4", 1, "G", true}, false);
  std::vector<std::string> texts;
  for (const auto& c : chips) texts.push_back(c.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"✓ 12小节", "⚠ 4/4拍", "♫ G调", "↑↓口琴", "未保存"}));
  auto empty = chips_for(ChipContext{}, true);
  ASSERT_EQ(empty.size(), 4u);
  EXPECT_EQ(empty[0].text, "— 小节");
  EXPECT_EQ(empty[3].text, "已保存");
}

// Steps: a = an action's status, u = the user's change, r / e = a refresh without / with an
// error; the expected string says for each refresh whether it replaced the status (R) or
// the outcome stayed (K).
TEST(status_hold, an_outcome_stays_until_the_user_changes_something_or_an_error_shows) {
  struct Case {
    const char* steps;
    const char* refreshes;
  } cases[] = {
      {"r", "R"},          // nothing to keep at start
      {"ar", "K"},         // the refresh an action scheduled
      {"arr", "KK"},       // and every later one of the window's own
      {"are", "KR"},       // an error found wins
      {"aerr", "RRR"},     // and the line reports on the score from then on
      {"aur", "R"},        // the user's next change brings the summary back
      {"arur", "KR"},
      {"aura", "R"},       // a later action holds again
      {"aurar", "RK"},
      {"uar", "K"},
  };
  for (const Case& c : cases) {
    StatusHold hold;
    std::string got;
    for (const char* s = c.steps; *s; ++s) {
      switch (*s) {
        case 'a': hold.arm(); break;
        case 'u': hold.user_changed(); break;
        default: got += hold.refresh_may_replace(*s == 'e') ? 'R' : 'K';
      }
    }
    EXPECT_EQ(got, c.refreshes) << c.steps;
  }
}

TEST(status_hold, a_log_record_shows_its_first_line) {
  const std::pair<const char*, const char*> cases[] = {
      {"设置存不下来：/x", "ERROR：设置存不下来：/x"},
      {"回调出错：boom\n  #0 numbra::gui::f()\n  #1 main", "ERROR：回调出错：boom"},
      {"回调出错：boom\r\n  #0 f()", "ERROR：回调出错：boom"},
      {"", "ERROR："},
  };
  for (const auto& [message, hint] : cases) EXPECT_EQ(log_hint_text("ERROR", message), hint) << message;
}
