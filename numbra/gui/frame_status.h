#pragma once
// Texts the Tk window composes from plain values: tab labels, the autosave status, the draft
// recovery and quit questions. No toolkit here, so they are tested without a display.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "numbra/app/json_values.h"

namespace numbra::gui {

inline constexpr std::string_view AUTOSAVE_SUFFIX = " · ✓ 草稿已自动保存";

// "  {name}{ *}  ".
std::string tab_label_text(std::string_view name, bool dirty);
// The status after a draft write: the current text without an earlier autosave suffix,
// then the suffix; the bare autosave text when nothing else is left.
std::string autosave_status_text(std::string_view current);
// The draft's "saved_at", or "未知时间".
std::string draft_saved_at(const app::Json& draft);
// The question for either draft form (a "documents" list, or the older single document).
std::string draft_recovery_prompt(const app::Json& draft);
// The quit question for `dirty_count` unsaved tabs, naming the first five.
std::string quit_prompt(std::size_t dirty_count, const std::vector<std::string>& names);

}  // namespace numbra::gui
