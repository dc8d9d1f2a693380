/*
 * Exercises refresh_preview, which turns a score body, header fields, render settings and a zoom
 * label into a PreviewRefresh: a kind, drawn pages or a placeholder, note hits, measure boxes,
 * beat issues, a status line and chips. Around it sit the helpers a window uses with that result:
 * resolving settings, hit testing by point and by cursor, keeping or moving the selection,
 * reselecting after a delete, and resuming paused playback in a new plan. QT_REFRESH and
 * TK_REFRESH differ in how refused header values show. Oversized scores run in a memory-capped
 * child process, and refreshes that carry a RefreshMemo must match refreshes from scratch.
 */
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "numbra/shell/refresh.h"

using namespace numbra;
using namespace numbra::shell;

namespace {

// Default-constructed settings, which a wholly unknown set of values resolves to.
const RenderSettings DEFAULTS{};

// Builds a hit whose anchor is the centre of its box, on page 1 unless told otherwise.
NoteHit hit_at(const Note* note, double x0, double y0, double x1, double y1, int page = 1) {
  return NoteHit{note, imaging::Box{x0, y0, x1, y1}, (x0 + x1) / 2, (y0 + y1) / 2, page};
}

}  // namespace

TEST(render_settings, unknown_values_fall_back) {
  EXPECT_EQ(resolve_render_settings("black", "A4", "paged", "loose", "delta", "tremolo"),
            (RenderSettings{"black", "A4", "paged", "loose", "delta", "tremolo"}));
  // Every value here is unknown, the empty page mode included, so the result equals the defaults
  // field for field.
  EXPECT_EQ(resolve_render_settings("grey", "5:4", "", "dense", "on", "blues"), DEFAULTS);
  EXPECT_TRUE(resolve_render_settings("white", "auto", "long", "standard", "harmonica", "").harmonica());
}

TEST(refresh, empty_body_shows_the_hint_page) {
  // Blank lines and a # comment count as an empty body: the hint page, a waiting status that is
  // not an error, no pages and zero measures.
  PreviewRefresh qt = refresh_preview("\n# 只有注释\n  \n", {}, DEFAULTS, "适应宽度", QT_REFRESH);
  EXPECT_EQ(qt.kind, PreviewRefresh::EmptyBody);
  ASSERT_TRUE(qt.placeholder);
  EXPECT_EQ(qt.placeholder->message, "在中间编辑器输入谱面后，这里会实时显示简谱图");
  EXPECT_FALSE(qt.placeholder->is_error);
  EXPECT_EQ(qt.status, (StatusReport{"等待输入…", false}));
  EXPECT_TRUE(qt.pages.empty());
  EXPECT_EQ(qt.chips.measure_count, 0);

  // In Tk style the empty body still reports the out-of-range BPM 500 as an error status, and the
  // chips carry the key but no measure count.
  PreviewRefresh tk = refresh_preview("", {"", "G", "4/4", "500"}, DEFAULTS, "适应宽度", TK_REFRESH);
  EXPECT_EQ(tk.status, (StatusReport{"BPM 应在 30–300 之间", true}));
  EXPECT_EQ(tk.chips, (ChipContext{std::nullopt, "", std::nullopt, "G", false}));
}

TEST(refresh, a_body_that_parses_nowhere_shows_the_error_page) {
  // The only line starts with x and nothing parses, so the page and the status both show the first
  // parse error and nothing can be hit.
  PreviewRefresh r = refresh_preview("x 1 2\n", {}, DEFAULTS, "适应宽度", QT_REFRESH);
  EXPECT_EQ(r.kind, PreviewRefresh::Unparsed);
  ASSERT_TRUE(r.placeholder);
  ASSERT_FALSE(r.parse.errors.empty());
  EXPECT_EQ(r.placeholder->message, r.parse.errors[0].message);
  EXPECT_TRUE(r.placeholder->is_error);
  EXPECT_EQ(r.status.text, r.parse.errors[0].message);
  EXPECT_TRUE(r.status.error);
  EXPECT_TRUE(r.hits.empty());
}

TEST(refresh, render_records_beats_slots_status_and_chips) {
  PreviewRefresh r = refresh_preview("1 2 3 4 | 5 6 7\n", {"小星星", "G", "4/4", "90"},
                                     resolve_render_settings("white", "9:16", "long", "standard",
                                                             "harmonica", "diatonic"),
                                     "100%", QT_REFRESH);
  // In long mode a 9:16 preset draws one page 1080 wide; seven notes give seven hits and seven
  // slots across two measures.
  ASSERT_EQ(r.kind, PreviewRefresh::Rendered) << r.render_error;
  EXPECT_FALSE(r.placeholder);
  ASSERT_EQ(r.pages.size(), 1u);
  EXPECT_EQ(r.pages[0].width(), 1080);
  EXPECT_EQ(r.hits.size(), 7u);
  EXPECT_EQ(r.measure_boxes.size(), 2u);
  // In 4/4 the second measure holds only three beats, so one issue is reported with index 2 and
  // named in the status hint.
  ASSERT_EQ(r.beat_issues.size(), 1u);
  EXPECT_EQ(r.beat_issues[0].measure_index, 2);
  EXPECT_EQ(r.slots.size(), 7u);
  // Hits name the notes of the parse result they came with.
  EXPECT_EQ(r.hits[0].note, r.parse.parsed->lines[0][0].notes[0].get());
  // The status joins the line count, note count, BPM, page mode with its preset, density and the
  // zoom label passed in.
  EXPECT_EQ(r.status.text, "1 行 · 约 7 音 · BPM 90 · 长图 9:16 · 标准 · 100%");
  EXPECT_EQ(r.status.hint, "第 1 谱行小节 2：时值合计 3，拍号期望 4");
  // Two measures, 4/4, one beat issue and key G.
  EXPECT_EQ(r.chips, (ChipContext{2, "4/4", 1, "G", true}));

  // No time signature: no beat check at all.
  PreviewRefresh free = refresh_preview("1 2 3 4 | 5 6 7\n", {}, DEFAULTS, "适应宽度", QT_REFRESH);
  EXPECT_TRUE(free.beat_issues.empty());
  EXPECT_FALSE(free.chips.beat_issue_count);
  EXPECT_EQ(free.status.hint, DEFAULT_STATUS_HINT);
}

TEST(refresh, partial_parse_keeps_earlier_lines_and_reports_the_error) {
  PreviewRefresh r = refresh_preview("1 2 3 4\n5 6 7 1\n1 2 x 3\n", {}, DEFAULTS, "适应宽度", QT_REFRESH);
  ASSERT_EQ(r.kind, PreviewRefresh::Rendered);
  // Ten hits are both good lines plus the 1 and 2 before the x, so notes ahead of an error on its
  // own line are kept.
  EXPECT_EQ(r.hits.size(), 10u);
  EXPECT_TRUE(r.status.error);
  EXPECT_EQ(r.status.text, "1 处错误 · " + r.parse.errors[0].message);
}

TEST(refresh, a_render_failure_becomes_an_error_page) {
  // An unknown page name set directly, without resolve_render_settings, makes drawing fail; the
  // result drops hits and slots and shows the prefixed render error as an error page.
  RenderSettings broken;
  broken.page = "no-such-page";
  PreviewRefresh r = refresh_preview("1 2 3 4\n", {}, broken, "适应宽度", QT_REFRESH);
  EXPECT_EQ(r.kind, PreviewRefresh::RenderFailed);
  EXPECT_FALSE(r.render_error.empty());
  ASSERT_TRUE(r.placeholder);
  EXPECT_EQ(r.placeholder->message, "渲染失败：" + r.render_error);
  EXPECT_EQ(r.status, (StatusReport{r.placeholder->message, true}));
  EXPECT_TRUE(r.hits.empty());
  EXPECT_TRUE(r.slots.empty());
}

TEST(selection_sync, cursor_picks_the_note_under_it) {
  PreviewRefresh r = refresh_preview("12 3\n", {}, DEFAULTS, "适应宽度", QT_REFRESH);
  ASSERT_EQ(r.hits.size(), 3u);
  // "12 3": columns 1, 2 and 4. Between the touching 1 and 2 the earlier wins.
  EXPECT_EQ(hit_at_cursor(r.hits, 1, 1), 0u);
  EXPECT_EQ(hit_at_cursor(r.hits, 1, 2), 0u);
  // A cursor just past a note's last character still picks it: column 3 follows the 2, column 5
  // follows the 3, and column 6 lies beyond every note.
  EXPECT_EQ(hit_at_cursor(r.hits, 1, 3), 1u);
  EXPECT_EQ(hit_at_cursor(r.hits, 1, 5), 2u);
  EXPECT_EQ(hit_at_cursor(r.hits, 1, 6), std::nullopt);
  EXPECT_EQ(hit_at_cursor(r.hits, 2, 1), std::nullopt);

  // Key {1, 1} names the second hit, the 2. Leaving all notes clears the selection under Clear and
  // keeps it under Keep, and landing on the note already selected reports no change.
  const app::SelectionKey second{1, 1};
  EXPECT_EQ(selection_after_cursor(r.hits, 1, 3, std::nullopt, CursorLeave::Clear).key, second);
  auto cleared = selection_after_cursor(r.hits, 1, 9, second, CursorLeave::Clear);
  EXPECT_FALSE(cleared.key);
  EXPECT_TRUE(cleared.changed);
  auto kept = selection_after_cursor(r.hits, 1, 9, second, CursorLeave::Keep);
  EXPECT_EQ(kept.key, second);
  EXPECT_FALSE(kept.changed);
  EXPECT_FALSE(selection_after_cursor(r.hits, 1, 3, second, CursorLeave::Clear).changed);

  EXPECT_EQ(hit_for_key(r.hits, second), &r.hits[1]);
  // Stepping past the last note or before the first gives nothing rather than wrapping round.
  EXPECT_EQ(adjacent_hit(r.hits, second, +1), 2u);
  EXPECT_EQ(adjacent_hit(r.hits, app::SelectionKey{1, 2}, +1), std::nullopt);
  EXPECT_EQ(adjacent_hit(r.hits, app::SelectionKey{1, 0}, -1), std::nullopt);
}

TEST(hit_test, inside_a_box_else_nearest_centre_in_reach) {
  Note a, b, c, d;
  // Four 20 by 50 boxes with centres at x 110, 210 and 310; d repeats the box of a on page 2.
  std::vector<NoteHit> hits{hit_at(&a, 100, 100, 120, 150), hit_at(&b, 200, 100, 220, 150),
                            hit_at(&c, 300, 100, 320, 150), hit_at(&d, 100, 100, 120, 150, 2)};
  EXPECT_EQ(find_hit_at(hits, 1, 210, 150), &hits[1]);  // edge included
  // Above the row within 60 % of the box height (30 px): nearest centre.
  EXPECT_EQ(find_hit_at(hits, 1, 250, 75), &hits[1]);
  EXPECT_EQ(find_hit_at(hits, 1, 240, 75), &hits[1]);
  // At x 265 the centre at 310 is 45 away and the one at 210 is 55 away, so c wins.
  EXPECT_EQ(find_hit_at(hits, 1, 265, 75), &hits[2]);
  // Halfway between two centres: the earlier one.
  EXPECT_EQ(find_hit_at(hits, 1, 260, 120), &hits[1]);
  EXPECT_EQ(find_hit_at(hits, 1, 160, 120), &hits[0]);
  // Forty pixels above the row is beyond the 30 px reach.
  EXPECT_EQ(find_hit_at(hits, 1, 250, 60), nullptr);
  // Far to the right on page 2 this still finds d, the only hit there; page 3 has no hits at all.
  EXPECT_EQ(find_hit_at(hits, 2, 500, 120), &hits[3]);
  EXPECT_EQ(find_hit_at(hits, 3, 110, 120), nullptr);
}

TEST(selection_sync, reselection_after_a_delete) {
  struct Case {
    std::size_t deleted;
    bool follower;
    std::size_t count;
    std::optional<std::size_t> pick;
  } cases[] = {{1, true, 4, 1}, {4, false, 4, 3}, {0, false, 0, std::nullopt},
               {0, true, 3, 0}, {3, false, 2, 1}, {0, false, 2, 0}};
  // In every case the pick is the deleted index clamped to the last index of count, so 4 with a
  // count of 4 gives 3 and 3 with a count of 2 gives 1, and a count of zero gives none.
  for (const auto& c : cases) {
    EXPECT_EQ(reselect_after_delete(c.deleted, c.follower, c.count), c.pick)
        << c.deleted << " " << c.follower << " " << c.count;
  }
}

TEST(refresh, refused_header_values_never_block_the_preview) {
  // Qt draws a refused key as typed, Tk draws none; both report it first on the line.
  for (const RefreshStyle& style : {QT_REFRESH, TK_REFRESH}) {
    // Key #H and BPM 500 are both refused, yet the page still renders; the status opens with the
    // key error, then the BPM error, then the usual line count, and the header keeps no BPM.
    PreviewRefresh r = refresh_preview("1 2 3 4\n", {"", "#H", "", "500"}, DEFAULTS, "适应宽度", style);
    ASSERT_EQ(r.kind, PreviewRefresh::Rendered) << r.render_error;
    EXPECT_TRUE(r.status.error);
    EXPECT_EQ(r.status.text.rfind("曲调格式应为", 0), 0u) << r.status.text;
    EXPECT_NE(r.status.text.find(" · BPM 应在 30–300 之间 · 1 行"), std::string::npos) << r.status.text;
    EXPECT_FALSE(r.header.bpm);
  }
  EXPECT_EQ(refresh_preview("1\n", {"", "#H", "", ""}, DEFAULTS, "", QT_REFRESH).chips.key, "#H");
  EXPECT_EQ(refresh_preview("1\n", {"", "#H", "", ""}, DEFAULTS, "", TK_REFRESH).chips.key, "");
}

TEST(score_resume, paused_playback_resumes_at_its_measure_in_the_new_plan) {
  const auto parsed = app::parse_score_body("1 2 3 4 | 5 6 7 1 | 1 2 3 4\n");
  const app::ScorePlayPlan plan = app::build_play_plan(*parsed.parsed);
  ASSERT_TRUE(plan.playable());
  app::ScorePoll lit;
  lit.note_key = app::PlayKey{1, 2};
  lit.position = 0.1;
  // The lit note decides: key {1, 2} lies in measure 1 whatever the position says.
  EXPECT_EQ(paused_measure(lit, &plan, nullptr), 1);
  // In a gap: the measure at the position, only while the service plays the window's plan.
  app::ScorePoll gap;
  gap.position = *plan.measure_start(2) + 0.01;
  EXPECT_EQ(paused_measure(gap, &plan, &plan), 2);
  const app::ScorePlayPlan other = plan;
  // A copy with the same content is not the window's plan, so the gap gives no measure.
  EXPECT_EQ(paused_measure(gap, &plan, &other), std::nullopt);

  EXPECT_EQ(resume_position(plan, 1), plan.measure_start(1));
  // Measure 9 does not exist among three measures, and a one-measure body drops a resume at
  // measure 2.
  EXPECT_EQ(resume_position(plan, 9), std::nullopt);
  // A body edited down to fewer measures drops the resume.
  const auto shorter = app::parse_score_body("1 2 3 4 |\n");
  EXPECT_EQ(resume_position(app::build_play_plan(*shorter.parsed), 2), std::nullopt);
}

// A hostile score is refused before it is parsed or drawn, with the reason on the page and
// the status line; in a child process under an address-space limit, since without the
// bound the drawing alone reserves gigabytes.
[[noreturn]] void refresh_under_a_memory_limit(const std::string& body, const std::string& page_mode,
                                               const std::string& reason) {
  // Caps the child's address space at 3 GiB (3 << 30 bytes), both soft and hard.
  const rlimit limit{rlim_t(3) << 30, rlim_t(3) << 30};
  setrlimit(RLIMIT_AS, &limit);
  const RenderSettings settings = resolve_render_settings("white", "A4", page_mode, "standard", "harmonica", "");
  const PreviewRefresh r = refresh_preview(body, {"", "C", "4/4", ""}, settings, "适应宽度", QT_REFRESH);
  // The page says what is wrong in its title, and the chips claim no measures ("— 小节").
  const std::vector<app::StatusChip> chips = chips_for(r.chips, false);
  // Refused means: TooLarge with no pages or hits, an error placeholder headed 谱面过大 whose message
  // is the status and holds the expected reason, no measure count, and chips led by the
  // no-measures text with none in the ok tone.
  const bool ok = r.kind == PreviewRefresh::TooLarge && r.pages.empty() && r.hits.empty() && r.placeholder &&
                  r.placeholder->is_error && r.placeholder->heading == "谱面过大" && r.status.error &&
                  r.status.text == r.placeholder->message && r.status.text.find(reason) != std::string::npos &&
                  !r.chips.measure_count && !chips.empty() && chips.front().text == "— 小节" &&
                  std::none_of(chips.begin(), chips.end(), [](const app::StatusChip& c) { return c.tone == "ok"; });
  // The status goes to stderr, where EXPECT_EXIT matches the reason against it.
  std::fprintf(stderr, "%s\n", r.status.text.c_str());
  // _Exit ends the child at once with the verdict as exit code, without running destructors or
  // atexit handlers.
  std::_Exit(ok ? 0 : 1);
}

TEST(refresh, hostile_sizes_are_refused_before_drawing) {
  struct Case {
    const char* name;
    std::string body;
    std::string page_mode;
    std::string reason;
  };
  std::string lines;
  while (lines.size() <= PREVIEW_MAX_BODY_BYTES) lines += "1 2 3 4 | 5 6 7 1' |\n";
  std::string pages;
  // Two thousand four-measure lines in paged mode, which are refused for the size of the drawn
  // pages instead.
  for (int i = 0; i < 2000; ++i) pages += "1 2 3 4 | 5 6 7 1' | 2 3 4 5 | 6 7 1' 2' |\n";
  const Case cases[] = {{"text", lines, "long", "谱面过大"}, {"pages", pages, "paged", "预览图过大"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs in a forked child that must exit with code 0 and print its reason.
    EXPECT_EXIT(refresh_under_a_memory_limit(c.body, c.page_mode, c.reason), ::testing::ExitedWithCode(0), c.reason);
  }
}

// A view that paints bands asks for the pages recorded: the same hits and status, and each
// band the pixels of the drawn page.
TEST(refresh, recorded_pages_paint_the_drawn_pixels) {
  std::string body;
  for (int i = 0; i < 30; ++i) body += "1 2 3 4 | 5 6 7 1' |\n";
  const RenderSettings settings = resolve_render_settings("white", "9:16", "long", "standard", "harmonica", "");
  RefreshStyle recording = QT_REFRESH;
  // Recording leaves pages empty and yields one strip image for each page that a drawing refresh
  // would make.
  recording.record_pages = true;
  const PreviewRefresh drawn = refresh_preview(body, {"曲", "C", "4/4", ""}, settings, "适应宽度", QT_REFRESH);
  const PreviewRefresh recorded = refresh_preview(body, {"曲", "C", "4/4", ""}, settings, "适应宽度", recording);
  ASSERT_EQ(recorded.kind, PreviewRefresh::Rendered);
  EXPECT_TRUE(recorded.pages.empty());
  ASSERT_EQ(recorded.recorded.size(), drawn.pages.size());
  EXPECT_EQ(recorded.status, drawn.status);
  ASSERT_EQ(recorded.hits.size(), drawn.hits.size());
  for (std::size_t i = 0; i < drawn.hits.size(); ++i) EXPECT_EQ(recorded.hits[i].bbox, drawn.hits[i].bbox);
  const imaging::Canvas& page = drawn.pages[0];
  const imaging::StripImage& strips = *recorded.recorded[0];
  ASSERT_EQ(strips.height(), page.height());
  // Bands of 512 rows start every 700 rows, so rows 512 to 699 of each stretch go unchecked; band
  // rows are offset by skip.
  for (int first = 0; first < page.height(); first += 700) {
    const imaging::StripImage::Band band = strips.paint_rows(first, 512);
    for (int y = first; y < std::min(page.height(), first + 512); ++y)
      for (int x = 0; x < page.width(); ++x)
        ASSERT_EQ(band.window.pixel(x, y - first + band.skip), page.pixel(x, y)) << x << "," << y;
  }
}

namespace {

// Everything a window takes from a refresh that the layout decides.
void expect_same_refresh(const PreviewRefresh& kept, const PreviewRefresh& fresh, const std::string& what) {
  // Hits are compared by box, page and selection key, not by note pointer, since the fresh refresh
  // has a parse of its own; pages are compared pixel by pixel.
  SCOPED_TRACE(what);
  ASSERT_EQ(kept.kind, fresh.kind);
  EXPECT_EQ(kept.status, fresh.status);
  ASSERT_EQ(kept.hits.size(), fresh.hits.size());
  for (std::size_t i = 0; i < fresh.hits.size(); ++i) {
    EXPECT_EQ(kept.hits[i].bbox, fresh.hits[i].bbox);
    EXPECT_EQ(kept.hits[i].page, fresh.hits[i].page);
    EXPECT_EQ(selection_key_of(kept.hits[i].note), selection_key_of(fresh.hits[i].note));
  }
  ASSERT_EQ(kept.measure_boxes.size(), fresh.measure_boxes.size());
  for (std::size_t i = 0; i < fresh.measure_boxes.size(); ++i) {
    EXPECT_EQ(kept.measure_boxes[i].bbox, fresh.measure_boxes[i].bbox);
    EXPECT_EQ(kept.measure_boxes[i].line, fresh.measure_boxes[i].line);
  }
  ASSERT_EQ(kept.pages.size(), fresh.pages.size());
  for (std::size_t p = 0; p < fresh.pages.size(); ++p) {
    const imaging::Canvas &a = kept.pages[p], &b = fresh.pages[p];
    ASSERT_EQ(a.width(), b.width());
    ASSERT_EQ(a.height(), b.height());
    EXPECT_TRUE(std::equal(a.pixels(), a.pixels() + std::size_t(a.width()) * a.height(), b.pixels())) << "page " << p + 1;
  }
}

}  // namespace

// A window's refreshes take the parse and unchanged rows from the refresh before; after every
// kind of edit the pages, hits and boxes are those of a refresh from scratch.
TEST(refresh, what_the_previous_refresh_kept_leaves_the_result_unchanged) {
  // Twelve identical chord lines give many equal rows, with a repeat line and a lyric line above
  // them.
  std::string body = "|: 1 2 3 4 | 5 6 7 1' :|\n一 二 三 四 五 六 七 八\n";
  for (int i = 0; i < 12; ++i) body += "[C] 1_ 2_ 3 5 6 | 5. 3_ 2- | 1' 7 6 #5 | 6 5 3_ 2_ 1 |\n";
  body += "3 2 1 2 | 1 - - - ||\n";
  // The first `from` in the second half of the text, else the first of all.
  const auto middle = [&](std::string text, std::string_view from, std::string_view to) {
    // Searching from the middle puts each edit among the repeated lines, away from the start of
    // the text.
    std::size_t at = text.find(from, text.size() / 2);
    if (at == std::string::npos) at = text.find(from);
    text.replace(at, from.size(), to);
    return text;
  };
  const std::string line = "[C] 1_ 2_ 3 5 6 | 5. 3_ 2- | 1' 7 6 #5 | 6 5 3_ 2_ 1 |\n";
  struct Step {
    const char* what;
    std::string body;
    HeaderFields header{"曲", "G", "4/4", "96"};
    RenderSettings settings = resolve_render_settings("white", "9:16", "long", "standard", "harmonica", "diatonic");
  };
  std::vector<Step> steps = {
      {"first refresh", body},
      {"a note in the middle", middle(body, "#5", "#4")},
      {"the same body again", middle(body, "#5", "#4")},
      {"back", body},
      {"the title", body, {"另一曲", "G", "4/4", "96"}},
      {"the time signature", body, {"曲", "G", "3/4", "96"}},
      {"the key", body, {"曲", "bB", "4/4", "96"}},
      {"a lyric", middle(body, "五 六", "五五 六")},
      {"a second verse", middle(body, "七 八\n", "七 八\n甲 乙 丙 丁\n")},
      {"a line added", middle(body, line, line + line)},
      {"a line removed", middle(body, line, "")},
      {"a repeat end in the middle", middle(body, "6 5 3_ 2_ 1 |", "6 5 3_ 2_ 1 :|")},
      {"a repeat start in the middle", middle(body, "| 5. 3_", "|: 5. 3_")},
      {"a final bar gone", middle(body, "1 - - - ||", "1 - - - |")},
      {"a longer note", middle(body, "5. 3_ 2-", "5. 3_ 2- - -")},
      {"an underline added", middle(body, "1' 7 6", "1'_ 7_ 6")},
      {"a chord added", middle(body, "| 5. 3_", "| [G] 5. 3_")},
      {"a high sharp", middle(body, "1' 7 6 #5", "#1' 7 6 #5")},
      {"the density", body, {"曲", "G", "4/4", "96"}, resolve_render_settings("white", "9:16", "long", "loose", "harmonica", "diatonic")},
      {"paged", body, {"曲", "G", "4/4", "96"}, resolve_render_settings("white", "3:4", "paged", "standard", "harmonica", "diatonic")},
      {"paged, a note", middle(body, "#5", "#4"), {"曲", "G", "4/4", "96"}, resolve_render_settings("white", "3:4", "paged", "standard", "harmonica", "diatonic")},
      {"paged, a second verse", middle(body, "七 八\n", "七 八\n甲 乙 丙 丁\n"), {"曲", "G", "4/4", "96"}, resolve_render_settings("white", "3:4", "paged", "standard", "harmonica", "diatonic")},
      {"no marks, black", body, {"曲", "G", "4/4", "96"}, resolve_render_settings("black", "9:16", "long", "standard", "off", "diatonic")},
      {"an error line", middle(body, "#5", "#x")},
  };
  // One memo spans all steps, so each kept refresh builds on what the previous step left, whatever
  // kind of edit lies between them.
  RefreshMemo memo;
  for (const Step& s : steps) {
    const PreviewRefresh fresh = refresh_preview(s.body, s.header, s.settings, "适应宽度", TK_REFRESH);
    const PreviewRefresh kept = refresh_preview(s.body, s.header, s.settings, "适应宽度", TK_REFRESH, {}, nullptr, &memo);
    expect_same_refresh(kept, fresh, s.what);
  }
  // The refreshes did take rows: an edit in the middle keeps most of them.
  refresh_preview(middle(body, "#5", "#4"), {"曲", "G", "4/4", "96"}, steps[0].settings, "适应宽度", TK_REFRESH, {}, nullptr, &memo);
  refresh_preview(body, {"曲", "G", "4/4", "96"}, steps[0].settings, "适应宽度", TK_REFRESH, {}, nullptr, &memo);
  EXPECT_GE(memo.rows.reused() + 1, memo.rows.size());
  EXPECT_GT(memo.rows.size(), 5u);
}
