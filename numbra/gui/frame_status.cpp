/*
 * Builds the window's user-facing strings (tab labels, the autosave status, and the draft-recovery
 * and quit questions) from plain values and JSON draft records. Two local helpers do the shared
 * work: join concatenates items with a separator, and text_or turns a JSON member into text, with
 * a fallback. The recovery prompt reads either form of draft record: one with a "documents" list,
 * or one with title and source_file at its top level.
 */
#include "numbra/gui/frame_status.h"

#include <algorithm>

#include <fmt/format.h>

#include "numbra/app/documents.h"
#include "numbra/support/text.h"

namespace numbra::gui {

namespace {

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Non-string values are rendered through text_form; a result that comes out empty falls back
// exactly as null does.
std::string text_or(const app::Json& v, std::string_view fallback) {
  if (v.is_null()) return std::string(fallback);
  std::string s = v.is_string() ? v.get<std::string>() : app::detail::text_form(v);
  return s.empty() ? std::string(fallback) : s;
}

}  // namespace

std::string tab_label_text(std::string_view name, bool dirty) {
  return fmt::format("  {}{}  ", name, dirty ? " *" : "");
}

std::string autosave_status_text(std::string_view current) {
  std::string base(current);
  // The current suffix is cut if present; otherwise the second notice wording is cut. Either way,
  // a status carrying one of them ends up with a single suffix.
  if (auto at = base.find(AUTOSAVE_SUFFIX); at != std::string::npos) {
    base.resize(at);
  } else if (auto old = base.find(" · 已自动保存"); old != std::string::npos) {
    base.resize(old);
  }
  // A status that is nothing but an earlier autosave notice counts as empty, so the notice
  // does not double up on the next tick.
  std::string bare = text::strip(base);
  if (bare.starts_with("●")) bare = text::strip(bare.substr(std::string_view("●").size()));
  // The bare notice is the suffix without its leading " · " separator.
  const std::string notice(AUTOSAVE_SUFFIX.substr(std::string_view(" · ").size()));
  if (bare.empty() || bare == notice) return notice;
  return base + std::string(AUTOSAVE_SUFFIX);
}

std::string draft_saved_at(const app::Json& draft) { return text_or(app::detail::member(draft, "saved_at"), "未知时间"); }

std::string draft_recovery_prompt(const app::Json& draft) {
  const std::string saved_at = draft_saved_at(draft);
  const app::Json& documents = app::detail::member(draft, "documents");
  if (documents.is_array() && !documents.empty()) {
    // At most MAX_OPEN_SCORES entries are counted and titled. The count shown is this capped n,
    // even when some entries are not objects and add no title.
    const std::size_t n = std::min<std::size_t>(documents.size(), app::MAX_OPEN_SCORES);
    std::vector<std::string> titles;
    for (std::size_t i = 0; i < n; ++i)
      if (documents[i].is_object()) titles.push_back(text_or(app::detail::member(documents[i], "title"), "未命名"));
    return fmt::format("检测到未保存草稿（{} 份曲谱）\n\n曲名：{}\n时间：{}\n\n是否恢复？", n,
                       titles.empty() ? "未命名" : join(titles, "、"), saved_at);
  }
  return fmt::format("检测到未保存草稿\n\n曲名：{}\n时间：{}\n原文件：{}\n\n是否恢复？",
                     text_or(app::detail::member(draft, "title"), "未命名"), saved_at,
                     text_or(app::detail::member(draft, "source_file"), "（尚未保存到文件）"));
}

std::string quit_prompt(std::size_t dirty_count, const std::vector<std::string>& names) {
  // Only the first five names are listed, while dirty_count is shown as given; for example, seven
  // dirty tabs show 7 and five names.
  std::vector<std::string> first(names.begin(), names.begin() + std::min<std::size_t>(names.size(), 5));
  return fmt::format("有 {} 份曲谱尚未保存：\n{}\n\n是：逐份保存后退出\n否：不保存并退出（可稍后从草稿恢复）\n取消：不退出",
                     dirty_count, join(first, "、"));
}

}  // namespace numbra::gui
