#pragma once
// What a window does with the audio dialogs' results: the fill payload written into the
// score header, and a generated draft opened as a new unsaved tab.
#include <optional>
#include <string>
#include <string_view>

#include "numbra/app/documents.h"
#include "numbra/app/json_values.h"
#include "numbra/audio/types.h"

namespace numbra::shell {

inline constexpr std::string_view FILL_DIRTY_TITLE = "填入曲谱信息";
inline constexpr std::string_view FILL_DIRTY_QUESTION =
    "当前曲谱有未保存的改动，填入会修改它的调性、拍号与 BPM（正文不变，且无法用 Ctrl+Z 撤销）。\n\n继续吗？";
inline constexpr std::string_view FILL_DECLINED = "已取消填入";
inline constexpr std::string_view FILL_TITLE_TITLE = "同时填入曲名";
inline constexpr std::string_view DRAFT_INSERT_REFUSED_TITLE = "无法插入初稿";
inline constexpr std::string_view DRAFT_INSERTED = "已生成初稿，请按原曲校对";
// A drop whose files the drag source no longer hands over (it ended before they were read).
inline constexpr std::string_view DROP_UNREADABLE = "没能取到拖进来的文件：拖动的来源已经关闭，请再拖一次";

// The header values a fill writes; each empty one leaves its field alone.
struct FillPlan {
  std::optional<std::string> refusal;  // "填不进去：…" for a key the header cannot take
  std::string key;
  std::string time_signature;          // empty when the payload's metre is refused
  std::optional<int> bpm;              // no range check: the preview reports it
  std::optional<std::string> title;
  std::string status;                  // "已填入：…" after the fill
};

// Reads the payload ("key", "time_signature", "bpm", "title", "summary").
FillPlan plan_fill(const app::Json& payload);
// The title needs a question when the field holds another, non-empty title.
bool fill_title_needs_question(std::string_view title_field, const FillPlan& plan);
// "当前曲名「old」将被替换为「new」，继续吗？"
std::string fill_title_question(std::string_view title_field, std::string_view new_title);

// The draft as an unsaved document (no file, no clean snapshot) with the segment-play
// context when it carries a recording and note spans. Throws ValueError
// "生成的初稿没有谱行，已中止插入" for a draft without a body.
app::DocumentPtr document_from_audio_draft(const audio::NumbraDraft& draft);

// "低置信音符 %d 处，建议对照原曲逐句校对", absent when there is none.
std::optional<std::string> low_confidence_hint(const audio::NumbraDraft& draft);

}  // namespace numbra::shell
