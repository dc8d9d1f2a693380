/*
 * Turns the audio dialogs' results into window actions. plan_fill reads a fill payload into a
 * FillPlan of normalised header values plus a status line, and the title helpers decide whether
 * replacing an existing title needs a question. document_from_audio_draft splits a generated draft
 * into header fields and body and builds an unsaved ScoreDocument, attaching a play context when
 * the draft carries a recording and note spans.
 */
#include "numbra/shell/audio_results.h"

#include <fmt/format.h>

#include "numbra/audio/transcription/text.h"
#include "numbra/score/parser.h"
#include "numbra/app/playback.h"
#include "numbra/support/errors.h"
#include "numbra/support/text.h"

namespace numbra::shell {

FillPlan plan_fill(const app::Json& payload) {
  FillPlan plan;
  auto text_of = [&](const char* key) {
    const app::Json& v = app::member(payload, key);
    // A missing or non-string member reads as empty, so it leaves its field alone.
    return v.is_string() ? text::strip(v.get<std::string>()) : std::string();
  };
  const std::string key = text_of("key");
  if (!key.empty()) {
    try {
      plan.key = normalize_key(key);
    } catch (const ValueError& e) {
      // A key the header cannot take ends the plan here: refusal is set and nothing else is
      // filled.
      plan.refusal = fmt::format("填不进去：{}", e.what());
      return plan;
    }
  }
  const std::string metre = text_of("time_signature");
  if (!metre.empty()) {
    try {
      plan.time_signature = normalize_time_signature(metre);
    } catch (const ValueError&) {
      // A refused metre is dropped quietly, unlike a refused key, and the rest still fills.
      plan.time_signature.clear();
    }
  }
  if (auto bpm = app::to_float(app::member(payload, "bpm"))) {
    // The cast truncates toward zero, so 119.9 gives 119; a result of 0 leaves bpm unset.
    const int whole = static_cast<int>(*bpm);
    if (whole != 0) plan.bpm = whole;
  }
  const std::string title = text_of("title");
  if (!title.empty()) plan.title = title;

  std::string summary = text_of("summary");
  // Without a summary in the payload, one is built from what will actually be filled, such as key,
  // "120 BPM" and metre joined by "、".
  if (summary.empty()) {
    std::vector<std::string> parts;
    if (!plan.key.empty()) parts.push_back(plan.key);
    if (plan.bpm) parts.push_back(fmt::format("{} BPM", *plan.bpm));
    if (!plan.time_signature.empty()) parts.push_back(plan.time_signature);
    summary = text::join(parts, "、");
  }
  plan.status = summary.empty() ? std::string("已填入曲谱信息") : "已填入：" + summary;
  return plan;
}

bool fill_title_needs_question(std::string_view title_field, const FillPlan& plan) {
  const std::string current = text::strip(title_field);
  // A question is asked only when there is a new title and the trimmed field is non-empty and
  // different from it.
  return plan.title && !current.empty() && current != *plan.title;
}

std::string fill_title_question(std::string_view title_field, std::string_view new_title) {
  return fmt::format("当前曲名「{}」将被替换为「{}」，继续吗？", text::strip(title_field), new_title);
}

app::DocumentPtr document_from_audio_draft(const audio::NumbraDraft& draft) {
  const audio::DraftParts parts = audio::split_draft_text(draft.text);
  const std::string body = text::strip(parts.body);
  if (body.empty()) throw ValueError("生成的初稿没有谱行，已中止插入");

  auto doc = std::make_shared<app::ScoreDocument>();
  // Title preference is the draft text's own title, then the draft's title, then the default name;
  // blank means whitespace-only.
  doc->title = !text::strip(parts.title).empty()   ? parts.title
               : !text::strip(draft.title).empty() ? draft.title
                                                   : std::string("音频初稿");
  doc->key = parts.key;
  doc->time_signature = parts.time_signature;
  // A zero BPM becomes an empty field rather than "0".
  doc->bpm = parts.bpm && *parts.bpm != 0 ? std::to_string(*parts.bpm) : std::string();
  doc->body = body;
  // With no source file and no clean snapshot, the document opens as unsaved.
  doc->source_file.reset();
  doc->clean_snapshot.reset();
  if (!draft.source_path.empty() && !draft.note_spans.empty()) {
    auto ctx = std::make_shared<app::PlayContext>();
    ctx->path = draft.source_path;
    ctx->start_seconds = draft.start_seconds;
    ctx->end_seconds = draft.end_seconds;
    ctx->index = audio::PlayIndex(draft.note_spans);
    // A signature of the body's tokens is stored with the play context, alongside the segment
    // bounds and the note-span index.
    ctx->body_signature = app::token_signature(body);
    doc->play_ctx = std::move(ctx);
  }
  return doc;
}

std::optional<std::string> low_confidence_hint(const audio::NumbraDraft& draft) {
  // A zero or negative count gives no hint.
  if (draft.low_confidence <= 0) return std::nullopt;
  return fmt::format("低置信音符 {} 处，建议对照原曲逐句校对", draft.low_confidence);
}

}  // namespace numbra::shell
