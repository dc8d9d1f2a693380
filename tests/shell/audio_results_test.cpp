/*
 * Tests turning audio analysis results into score edits. plan_fill reads an audio::fill_payload
 * (key, time signature, BPM, title, summary) into a FillPlan holding normalised values, a status
 * text, or a refusal. The title-question helpers decide whether to ask before replacing a title.
 * document_from_audio_draft parses a draft's text into an unsaved document and links its notes
 * back to the audio through a play context.
 */
#include <gtest/gtest.h>

#include "numbra/audio/front/uihelpers.h"
#include "numbra/app/playback.h"
#include "numbra/shell/audio_results.h"
#include "tests/fixtures/test_support.h"

using namespace numbra;
using namespace numbra::shell;

TEST(fill_payload, normalises_the_key_and_skips_a_refused_metre) {
  // The key and title are trimmed. The unsupported 5/4 is dropped without a refusal. With an empty
  // summary, the status lists what was filled.
  FillPlan plan = plan_fill(audio::fill_payload(" bA ", "5/4", 96, std::string(" 小星星 "), ""));
  EXPECT_FALSE(plan.refusal);
  EXPECT_EQ(plan.key, "bA");
  EXPECT_EQ(plan.time_signature, "");
  EXPECT_EQ(plan.bpm, 96);
  EXPECT_EQ(plan.title, "小星星");
  EXPECT_EQ(plan.status, "已填入：bA、96 BPM");

  // Out of range BPM is written; the preview reports it.
  FillPlan fast = plan_fill(audio::fill_payload("c", "3／4", 500, std::nullopt, "C 大调 · 500 BPM"));
  EXPECT_EQ(fast.key, "C");
  EXPECT_EQ(fast.time_signature, "3/4");
  EXPECT_EQ(fast.bpm, 500);
  EXPECT_FALSE(fast.title);
  EXPECT_EQ(fast.status, "已填入：C 大调 · 500 BPM");

  // An empty payload with BPM 0 fills no BPM and gets the generic status.
  FillPlan nothing = plan_fill(audio::fill_payload("", "", 0, std::nullopt, ""));
  EXPECT_FALSE(nothing.bpm);
  EXPECT_EQ(nothing.status, "已填入曲谱信息");

  FillPlan bad = plan_fill(audio::fill_payload("H", "4/4", 90, std::nullopt, ""));
  EXPECT_EQ(bad.refusal.value_or(""), "填不进去：曲调格式应为 A–G、#A–#G 或 bA–bG，例如 C、#F、bB");
}

TEST(fill_payload, title_question_only_over_another_title) {
  // A question is needed only when the current title, trimmed, is non-blank and differs from the
  // new one. The question quotes the trimmed old title.
  FillPlan plan = plan_fill(audio::fill_payload("G", "", std::nullopt, std::string("新歌"), ""));
  EXPECT_TRUE(fill_title_needs_question(" 旧歌 ", plan));
  EXPECT_FALSE(fill_title_needs_question("  ", plan));
  EXPECT_FALSE(fill_title_needs_question("新歌", plan));
  EXPECT_EQ(fill_title_question(" 旧歌 ", "新歌"), "当前曲名「旧歌」将被替换为「新歌」，继续吗？");
}

TEST(audio_draft, becomes_an_unsaved_tab_with_its_segment_context) {
  audio::NumbraDraft draft;
  draft.text = "晴天（音频初稿）\n曲调:G\n拍号:3/4\nBPM:96\n\n# 来源：a.wav\n1 2 3 | 4 5 6 |\n\n";
  draft.title = "别的名字";
  draft.source_path = "/music/a.wav";
  draft.start_seconds = 12.5;
  draft.end_seconds = 40.0;
  draft.note_spans = {{12.5, 13.0, 0, 0, 67, false}, {13.0, 13.5, 0, 1, 69, true}};
  draft.low_confidence = 1;

  // The text's first line is the title, overriding draft.title. BPM stays the string "96". The
  // body keeps its comment and loses trailing blank lines. The context holds one index entry per
  // note span, and its body_signature equals token_signature of the body. One low-confidence note
  // gives the hint.
  app::DocumentPtr doc = document_from_audio_draft(draft);
  EXPECT_EQ(doc->title, "晴天（音频初稿）");
  EXPECT_EQ(doc->key, "G");
  EXPECT_EQ(doc->time_signature, "3/4");
  EXPECT_EQ(doc->bpm, "96");
  EXPECT_EQ(doc->body, "# 来源：a.wav\n1 2 3 | 4 5 6 |");
  EXPECT_FALSE(doc->source_file);
  EXPECT_TRUE(doc->is_dirty());
  ASSERT_TRUE(doc->play_ctx);
  EXPECT_EQ(doc->play_ctx->path, "/music/a.wav");
  EXPECT_EQ(doc->play_ctx->start_seconds, 12.5);
  EXPECT_EQ(doc->play_ctx->end_seconds, 40.0);
  EXPECT_EQ(doc->play_ctx->index.size(), 2u);
  EXPECT_EQ(doc->play_ctx->body_signature, app::token_signature(doc->body));
  EXPECT_EQ(low_confidence_hint(draft), "低置信音符 1 处，建议对照原曲逐句校对");

  // No spans, no title line: no context, the draft's title.
  audio::NumbraDraft bare;
  // Text opening with a header line has no title line, so draft.title is used, and "音频初稿" when
  // that is empty too. Without note spans there is no play context, and no hint when
  // low_confidence is 0.
  bare.text = "曲调:C\n\n1 2 3 4\n";
  bare.title = "别的名字";
  bare.source_path = "/music/a.wav";
  app::DocumentPtr plain = document_from_audio_draft(bare);
  EXPECT_EQ(plain->title, "别的名字");
  EXPECT_FALSE(plain->play_ctx);
  EXPECT_FALSE(low_confidence_hint(bare));
  bare.title.clear();
  EXPECT_EQ(document_from_audio_draft(bare)->title, "音频初稿");

  audio::NumbraDraft empty;
  // A draft with no score lines throws, so nothing is inserted.
  empty.text = "标题\n曲调:C\n\n\n";
  EXPECT_EQ(test_support::error_of([&] { document_from_audio_draft(empty); }),
            "生成的初稿没有谱行，已中止插入");
}
