/*
 * Reads a saved draft into an offer for start-up, composes the question and status texts, restores
 * the documents, and keeps writing drafts while editing. draft_offer accepts a multi-document form
 * (a non-empty "documents" array) or a single form with a non-blank body; the texts and
 * restore_draft branch on the offer's single_form. DraftKeeper passes the last written snapshots
 * back into each draft write, and keep_copy keeps a copy of the documents under copy_mu_ that
 * write_copy reads under that lock and writes out.
 */
#include "numbra/shell/session.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "numbra/support/text.h"

namespace numbra::shell {

namespace {

using app::member;

// A value that is not a string, or is empty, gives the fallback.
std::string text_or(const app::Json& v, std::string_view fallback) {
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
  return std::string(fallback);
}

// A body of only whitespace counts as no body.
bool has_text_body(const app::Json& v) {
  const app::Json& body = member(v, "body");
  return body.is_string() && !text::strip(body.get_ref<const std::string&>()).empty();
}

}  // namespace

std::optional<DraftOffer> draft_offer(const app::Json& draft) {
  if (!draft.is_object()) return std::nullopt;
  DraftOffer offer;
  offer.saved_at = text_or(member(draft, "saved_at"), "未知时间");
  const app::Json& docs = member(draft, "documents");
  // A non-empty documents array wins; an empty one falls through to the single form.
  if (docs.is_array() && !docs.empty()) {
    offer.entry_count = static_cast<int>(docs.size());
    offer.offered_count = std::min(offer.entry_count, app::MAX_OPEN_SCORES);
    for (int i = 0; i < offer.offered_count; ++i) {
      const app::Json& entry = docs[static_cast<std::size_t>(i)];
      // Entries that are not objects give no title, so titles can be fewer than offered_count.
      if (entry.is_object()) offer.titles.push_back(text_or(member(entry, "title"), "未命名"));
    }
    for (const app::Json& entry : docs) {
      // Each entry's own time, else the draft's, collected once per distinct value.
      const std::string at = text_or(member(entry, "saved_at"), offer.saved_at);
      if (std::find(offer.draft_times.begin(), offer.draft_times.end(), at) == offer.draft_times.end())
        offer.draft_times.push_back(at);
    }
    std::sort(offer.draft_times.begin(), offer.draft_times.end());
    // Fewer than two distinct times are dropped, so the texts show saved_at alone: times A, A, B
    // keep [A, B]; A, A, A leaves none.
    if (offer.draft_times.size() < 2) offer.draft_times.clear();
    return offer;
  }
  if (!has_text_body(draft)) return std::nullopt;
  offer.single_form = true;
  offer.entry_count = offer.offered_count = 1;
  offer.titles.push_back(text_or(member(draft, "title"), "未命名"));
  const app::Json& src = member(draft, "source_file");
  if (src.is_string() && !src.get_ref<const std::string&>().empty()) offer.source_file = src.get<std::string>();
  return offer;
}

namespace {

// What the five-tab limit leaves for the next start, said before the user answers.
std::string rest_note(const DraftOffer& offer) {
  // Empty for the single form and when every entry is offered; 8 entries with 5 offered leave 3.
  if (offer.single_form || offer.entry_count <= offer.offered_count) return "";
  return fmt::format("一次最多打开 {} 份：先恢复前 {} 份，其余 {} 份留到下次启动再恢复。", app::MAX_OPEN_SCORES,
                     offer.offered_count, offer.entry_count - offer.offered_count);
}

}  // namespace

std::string qt_draft_question(const DraftOffer& offer) {
  const std::string note = rest_note(offer);
  return fmt::format("发现未保存草稿（{} 份）。是否恢复？", offer.entry_count) + (note.empty() ? "" : "\n" + note);
}

std::string tk_draft_question(const DraftOffer& offer) {
  // With no titles the question shows the untitled name.
  const std::string titles = offer.titles.empty() ? "未命名" : text::join(offer.titles, "、");
  if (offer.single_form) {
    return fmt::format("检测到未保存草稿\n\n曲名：{}\n时间：{}\n原文件：{}\n\n是否恢复？", titles,
                       offer.saved_at, offer.source_file.value_or("（尚未保存到文件）"));
  }
  const std::string note = rest_note(offer);
  std::string times = offer.saved_at;
  if (!offer.draft_times.empty()) times = text::join(offer.draft_times, "、");
  return fmt::format("检测到未保存草稿（{} 份曲谱）\n\n曲名：{}\n时间：{}\n\n{}是否恢复？", offer.entry_count, titles,
                     times, note.empty() ? "" : note + "\n\n");
}

// The single form restores one document straight from the draft, with the default active index.
RestoredDraft restore_draft(const app::Json& draft, const DraftOffer& offer,
                            const DraftRestoreStyle& style) {
  RestoredDraft out;
  if (offer.single_form) {
    out.documents.push_back(app::document_from_draft_item(draft, true));
    return out;
  }
  app::DraftRestoreOptions options;
  // force_dirty can only set dirty; otherwise the option keeps its default.
  if (style.force_dirty) options.dirty = true;
  options.first_when_missing = style.first_when_missing;
  app::RestoredSession session = app::restore_draft_session(draft, options);
  out.documents = std::move(session.documents);
  out.active_index = session.active_index;
  return out;
}

// Returns an empty string when neither the drafts nor the settings are damaged; parts are joined
// with " · ".
std::string start_damage_text(bool settings_unreadable, const std::vector<app::DraftDamage>& drafts,
                              bool restored) {
  std::vector<std::string> parts;
  if (!drafts.empty()) {
    std::vector<std::string> names;
    int recovered = 0;
    for (const app::DraftDamage& d : drafts) {
      names.push_back(std::filesystem::path(d.set_aside_as).filename().string());  // beside the draft
      recovered += d.recovered;
    }
    std::string said = "草稿文件已损坏，已另存为 " + text::join(names, "、");
    // The recovered counts of all damaged drafts are summed; restored picks the wording.
    if (recovered > 0) said += fmt::format("；能读出的 {} 份{}", recovered, restored ? "已恢复" : "未恢复");
    parts.push_back(said);
  }
  if (settings_unreadable) parts.push_back("设置文件已损坏，现用默认设置；原文件保存时另存为 .bad 文件");
  return text::join(parts, " · ");
}

std::string tk_restored_status(const DraftOffer& offer, int restored) {
  if (offer.single_form) return fmt::format("已恢复草稿（{}）", offer.saved_at);
  return fmt::format("已恢复草稿（{}，{} 份）", offer.saved_at, restored);
}

DraftKeeper::DraftKeeper(std::optional<std::string> path) : path_(std::move(path)) {}

// A failed write leaves last_snap_ as it was; the second flag tells whether a snapshot is held
// after success.
DraftKeeper::Result DraftKeeper::write(const std::vector<app::DocumentPtr>& docs, int active_index,
                                       bool force) {
  app::DraftWriteResult r = app::maybe_write_draft(
      docs, active_index, app::DraftWriteOptions{.force = force, .last_snap = last_snap_, .path = path_});
  if (!r.ok) return Result{false, false};
  last_snap_ = std::move(r.snapshots);
  return Result{true, last_snap_.has_value()};
}

void DraftKeeper::clear() {
  app::clear_draft(path_);
  last_snap_.reset();
  // Nothing unsaved is left, or the user gave it up: an end must not bring it back.
  std::lock_guard lock(copy_mu_);
  copy_.clear();
}

// The next write gets no last snapshot.
void DraftKeeper::keep_for_later() {
  app::keep_drafts_for_later(path_);
  last_snap_.reset();
}

void DraftKeeper::set_aside_rest(const app::Json& draft, const DraftOffer& offer) {
  // Set only for the multi-document form with entries beyond the offer, and only if setting the
  // rest aside succeeded.
  rest_set_aside_ = !offer.single_form && offer.entry_count > offer.offered_count &&
                    app::set_aside_draft_rest(draft, static_cast<std::size_t>(offer.offered_count), path_);
}

void DraftKeeper::restored(const std::vector<app::DocumentPtr>& docs, int active_index) {
  // The flag is cleared as it is read, so the forced write happens once per set-aside.
  if (!std::exchange(rest_set_aside_, false)) return;
  write(docs, active_index, /*force=*/true);
}

namespace {

// Copies only the fields a draft record holds.
app::DocumentPtr draft_record(const app::ScoreDocument& doc) {
  auto copy = std::make_shared<app::ScoreDocument>();
  copy->title = doc.title;
  copy->key = doc.key;
  copy->time_signature = doc.time_signature;
  copy->bpm = doc.bpm;
  copy->body = doc.body;
  copy->source_file = doc.source_file;
  copy->clean_snapshot = doc.clean_snapshot;
  return copy;
}

bool same_record(const app::ScoreDocument& a, const app::ScoreDocument& b) {
  // Compares the same fields draft_record copies.
  return a.title == b.title && a.key == b.key && a.time_signature == b.time_signature && a.bpm == b.bpm &&
         a.source_file == b.source_file && a.clean_snapshot == b.clean_snapshot && a.body == b.body;
}

}  // namespace

void DraftKeeper::keep_copy(const std::vector<app::DocumentPtr>& docs, int active_index,
                            const EditorState& active) {
  // Only this thread replaces the copy: reading the old one needs no lock.
  std::vector<app::DocumentPtr> next;
  next.reserve(docs.size());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    // The active document is built from the editor state, not from docs.
    if (static_cast<int>(i) == active_index) {
      auto doc = std::make_shared<app::ScoreDocument>();
      flush_editor(*doc, active, /*store_selection=*/false);
      doc->clean_snapshot = active.clean_snapshot;
      next.push_back(std::move(doc));
    } else if (i < copy_.size() && same_record(*copy_[i], *docs[i])) {
      next.push_back(copy_[i]);  // tabs not in the widgets rarely change
    } else {
      next.push_back(draft_record(*docs[i]));
    }
  }
  // The lock is released before next, now holding the old copy, is destroyed, so the old copy is
  // freed outside it.
  std::lock_guard lock(copy_mu_);
  copy_.swap(next);
  copy_active_ = active_index;
}

bool DraftKeeper::write_copy() const {
  std::vector<app::DocumentPtr> docs;
  int active = 0;
  {
    std::lock_guard lock(copy_mu_);
    // Only the pointers are copied under the lock; the write runs without it.
    docs = copy_;
    active = copy_active_;
  }
  // With no dirty document nothing is written and the call reports success.
  if (std::none_of(docs.begin(), docs.end(), [](const app::DocumentPtr& d) { return d->is_dirty(); })) return true;
  return app::maybe_write_draft(docs, active, app::DraftWriteOptions{.force = true, .path = path_}).ok;
}

std::string tk_quit_question(const std::vector<std::string>& dirty_names) {
  // At most five names are listed, while the count covers them all.
  std::vector<std::string> first(dirty_names.begin(),
                                 dirty_names.begin() + std::min<std::size_t>(dirty_names.size(), 5));
  return fmt::format(
      "有 {} 份曲谱尚未保存：\n{}\n\n是：逐份保存后退出\n否：不保存并退出（可稍后从草稿恢复）\n取消：不退出",
      dirty_names.size(), text::join(first, "、"));
}

}  // namespace numbra::shell
