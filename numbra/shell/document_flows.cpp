/*
 * Carries out one window's tab, draft and quit steps through a DocumentFlowHost: every flow
 * reaches the store, the draft keeper, the prompter and the widgets only through the host's
 * callbacks, and it reads from style_ wherever the windows differ. Before the active document can
 * leave the widgets (a new tab, a switch, an autosave tick or quit), leave_active flushes it and
 * gives it the editor's dirty or clean state, so the store's any_dirty and docs() match what the
 * widgets hold. A save goes through the host and reports nothing, so each flow judges its outcome
 * by reading dirty_at again afterwards.
 */
#include "numbra/shell/document_flows.h"

#include <vector>

#include "numbra/shell/texts.h"

namespace numbra::shell {

PromptButton DocumentFlows::ask(MessagePrompt prompt) { return host_.prompter().message(prompt); }

// The active tab's state comes from the editor and not from the stored document, because the
// widgets may hold edits that have not been flushed yet. Any other index is read from the store,
// and an index outside it counts as clean.
bool DocumentFlows::dirty_at(int index) const {
  const app::DocumentStore& store = host_.store();
  if (index == store.active_index()) return editor_is_dirty(host_.editor());
  if (index < 0 || index >= static_cast<int>(store.size())) return false;
  return store.docs()[static_cast<std::size_t>(index)]->is_dirty();
}

// The active tab is named from the editor's title field and current file, so an unflushed title
// edit already shows. A background tab uses its stored display name, and at() throws for an index
// outside the store.
std::string DocumentFlows::tab_name(int index) const {
  const app::DocumentStore& store = host_.store();
  if (index == store.active_index()) {
    const EditorState editor = host_.editor();
    return tab_display_name(editor.fields.title, editor.current_file);
  }
  return store.docs().at(static_cast<std::size_t>(index))->display_name();
}

// The flush comes first so that keep_clean_state sets the document from what the widgets now hold.
// The size check keeps store.active() from being reached when there are no documents.
void DocumentFlows::leave_active() {
  host_.flush();
  app::DocumentStore& store = host_.store();
  if (store.size() > 0) keep_clean_state(*store.active(), host_.editor());
}

// ---- start-up -----------------------------------------------------------------------------

bool DocumentFlows::start(bool settings_unreadable) {
  // load_draft fills damaged, and it is reported below whether or not a draft is offered.
  std::vector<app::DraftDamage> damaged;
  const Recovered recovered = offer_draft(damaged);
  app::DocumentStore& store = host_.store();
  // A blank tab is bootstrapped only when nothing was recovered and the store is still empty.
  if (recovered == Recovered::nothing && store.size() == 0) {
    store.bootstrap(app::new_blank_document());
    host_.show_active();
  }
  // Over the restore's own status: what was damaged must not go unsaid.
  const std::string damage = start_damage_text(settings_unreadable, damaged, recovered != Recovered::nothing);
  if (!damage.empty()) host_.status(damage, true);
  // Only a multi-tab restore counts. The single-document form filled the existing tab, and with
  // nothing recovered there is nothing new to preview.
  return recovered == Recovered::tabs;
}

DocumentFlows::Recovered DocumentFlows::offer_draft(std::vector<app::DraftDamage>& damaged) {
  const std::optional<app::Json> draft = app::load_draft(std::nullopt, &damaged);
  if (!draft) return Recovered::nothing;
  const std::optional<DraftOffer> offer = draft_offer(*draft);
  // A window that does not offer the older single-document draft leaves its file as it is.
  if (!offer || offer->entry_count == 0 || (offer->single_form && !style_.offer_single_form)) return Recovered::nothing;
  DraftKeeper& drafts = host_.drafts();
  const PromptButton answer = ask({PromptKind::question, "恢复草稿", style_.draft_question(*offer),
                                   {PromptButton::yes, PromptButton::no}, PromptButton::yes, PromptButton::cancel});
  // Only the explicit No gives the drafts up; a box closed or escaped asks again next time.
  if (answer != PromptButton::yes) {
    if (answer == PromptButton::no) {
      drafts.clear();
      if (style_.recovery_statuses) host_.status("已忽略草稿", false);
    } else {
      drafts.keep_for_later();
      if (style_.recovery_statuses) host_.status(std::string(DRAFTS_KEPT_STATUS), false);
    }
    return Recovered::nothing;
  }
  // The rest of the draft is set aside before the restore. If the restore then yields no document,
  // the draft is cleared and the start goes on as if no draft had been found.
  drafts.set_aside_rest(*draft, *offer);
  const RestoredDraft restored = restore_draft(*draft, *offer, style_.restore);
  if (restored.documents.empty()) {
    drafts.clear();
    return Recovered::nothing;
  }
  // The single-document form fills the current tab and leaves it unsaved. A tab draft replaces the
  // whole session, and the keeper is told which documents and which active index it now stands
  // for.
  if (offer->single_form) {
    host_.fill_active(*restored.documents.front());
  } else {
    app::DocumentStore& store = host_.store();
    store.replace_session(restored.documents, restored.active_index);
    host_.show_active();
    drafts.restored(store.docs(), store.active_index());
  }
  host_.status(style_.recovery_statuses
                   ? tk_restored_status(*offer, static_cast<int>(restored.documents.size()))
                   : std::string("已恢复自动保存草稿"),
               false);
  return offer->single_form ? Recovered::single : Recovered::tabs;
}

// ---- tabs ---------------------------------------------------------------------------------

void DocumentFlows::new_score() {
  host_.flush();
  // At the MAX_OPEN_SCORES cap only a warning is shown, and no tab is added.
  if (!host_.store().can_open_more()) {
    ask({PromptKind::warning, "无法新建", too_many_scores_text(app::MAX_OPEN_SCORES)});
    return;
  }
  append(app::new_blank_document(), "● 新建曲谱");
}

// The order matters: playback stops and the old active document is flushed and marked before the
// store appends, because appending moves the active index to the new tab.
void DocumentFlows::append(app::DocumentPtr doc, const std::string& status) {
  host_.stop_playback();
  leave_active();
  host_.store().append(std::move(doc));
  host_.show_active();
  if (!status.empty()) host_.status(status, false);
}

// The tab at index is made active before replace_active, so the replacement takes that tab's
// place. The previous active document is left first, the same way as in append.
void DocumentFlows::replace_at(int index, app::DocumentPtr doc, const std::string& status) {
  host_.stop_playback();
  leave_active();
  app::DocumentStore& store = host_.store();
  if (index != store.active_index()) store.set_active(index);
  store.replace_active(std::move(doc));
  host_.show_active();
  if (!status.empty()) host_.status(status, false);
}

void DocumentFlows::switch_to(int index) {
  app::DocumentStore& store = host_.store();
  // An index out of range, or the current tab, is a no-op. close relies on this when it compares
  // active_index afterwards to learn whether the switch happened.
  if (index < 0 || index >= static_cast<int>(store.size()) || index == store.active_index()) return;
  if (host_.turning) host_.turning();
  host_.stop_playback();
  leave_active();
  store.set_active(index);
  host_.show_active();
  if (style_.switch_status) host_.status("已切换：" + store.active()->display_name(), false);
}

// With one tab or none there is nothing to switch to.
void DocumentFlows::switch_by(int delta) {
  const int n = static_cast<int>(host_.store().size());
  if (n <= 1) return;
  // The double modulo keeps the result in [0, n) for a negative delta: with n = 3, active 0 and
  // delta -1, (-1 % 3 + 3) % 3 = 2, the last tab.
  switch_to(((host_.store().active_index() + delta) % n + n) % n);
}

void DocumentFlows::close(std::optional<int> index) {
  app::DocumentStore& store = host_.store();
  const int i = index.value_or(store.active_index());
  if (i < 0 || i >= static_cast<int>(store.size())) return;
  // With show_before_asking the tab is shown first; if it still is not active after switch_to,
  // nothing is closed.
  if (style_.show_before_asking && i != store.active_index()) {
    switch_to(i);
    if (i != store.active_index()) return;
  }
  host_.flush();
  const std::string name = tab_name(i);
  if (dirty_at(i)) {
    const PromptButton answer = ask({PromptKind::question, "关闭曲谱", close_dirty_question(name),
                                     {PromptButton::yes, PromptButton::no, PromptButton::cancel}, PromptButton::cancel});
    // Cancel, or a box closed without Yes or No, keeps the tab. No closes it and throws its
    // changes away.
    if (answer != PromptButton::yes && answer != PromptButton::no) return;
    if (answer == PromptButton::yes) {
      // host_.save acts only on the active score, so a background tab (the Tk style asks without
      // showing it) is switched to before it is saved.
      if (i != store.active_index()) switch_to(i);
      host_.save();
      // Refused, failed or its dialog cancelled: the tab stays, shown.
      if (dirty_at(i)) return;
    }
  } else if (style_.confirm_clean_close &&
             ask({PromptKind::question, "关闭曲谱", close_clean_question(name), {PromptButton::yes, PromptButton::no}}) !=
                 PromptButton::yes) {
    return;
  }
  remove(i, name);
}

void DocumentFlows::remove(int index, const std::string& name) {
  app::DocumentStore& store = host_.store();
  // Playback stops and the widgets are flushed only when the tab going away is the one they show.
  if (index == store.active_index()) {
    host_.stop_playback();
    host_.flush();
  }
  const app::RemoveResult result = store.remove_at(index, name);
  // A tab before the active one went: the same document stays in the widgets.
  if (result.need_reload)
    host_.show_active();
  else
    host_.rebuild_tabs();
  // A close may leave nothing unsaved, and in that case the draft is deleted.
  draft_after_change();
  host_.status("已关闭：" + name, false);
}

// ---- the draft ----------------------------------------------------------------------------

void DocumentFlows::draft_after_change() {
  host_.flush();
  app::DocumentStore& store = host_.store();
  // With nothing dirty, the draft is deleted. Otherwise it is rewritten at once, with force, only
  // when the style asks for it; without that, the next autosave tick writes it.
  if (!store.any_dirty())
    host_.drafts().clear();
  else if (style_.rewrite_draft_after_change)
    host_.drafts().write(store.docs(), store.active_index(), /*force=*/true);
}

// leave_active runs first so the draft sees the widgets' latest edits and dirty state.
void DocumentFlows::autosave_tick() {
  leave_active();
  app::DocumentStore& store = host_.store();
  if (!store.any_dirty()) return;
  // Without force the keeper decides whether to write. r.current tells whether the draft on disk
  // holds the documents, and the Qt style needs that before it notes a success. A write that is
  // not ok is noted as false under both styles.
  const DraftKeeper::Result r = host_.drafts().write(store.docs(), store.active_index());
  if (!r.ok)
    host_.autosave_noted(false);
  else if (r.current || !style_.notice_needs_current_draft)
    host_.autosave_noted(true);
}

bool DocumentFlows::write_draft_now() {
  leave_active();
  app::DocumentStore& store = host_.store();
  // With nothing dirty there is nothing to write, and that counts as success.
  if (!store.any_dirty()) return true;
  return host_.drafts().write(store.docs(), store.active_index(), /*force=*/true).ok;
}

// ---- quit ---------------------------------------------------------------------------------

bool DocumentFlows::may_quit() {
  leave_active();
  app::DocumentStore& store = host_.store();
  DraftKeeper& drafts = host_.drafts();
  // Nothing unsaved: the draft is deleted and the window may close without asking.
  if (!store.any_dirty()) {
    drafts.clear();
    return true;
  }
  // Qt style: Yes writes the draft and quits, No gives the changes up, and anything else keeps the
  // window open.
  if (style_.quit == QuitQuestion::write_draft) {
    const PromptButton answer = ask({PromptKind::question, "退出", std::string(QT_QUIT_QUESTION),
                                     {PromptButton::yes, PromptButton::no, PromptButton::cancel}, PromptButton::cancel});
    if (answer == PromptButton::no) {
      drafts.clear();  // the unsaved changes are given up
      return true;
    }
    if (answer != PromptButton::yes) return false;
    // The window closes if the draft was written, or if the user agrees to quit after the write
    // failed. That question defaults to No, which keeps the window open.
    return write_draft_now() ||
           ask({PromptKind::question, "草稿写入失败", std::string(QT_DRAFT_WRITE_FAILED),
                {PromptButton::yes, PromptButton::no}, PromptButton::no}) == PromptButton::yes;
  }
  // Tk style: the dirty indices and their names are collected before any save, since each save
  // switches tabs and clears dirty flags.
  std::vector<int> dirty;
  std::vector<std::string> names;
  for (int i = 0; i < static_cast<int>(store.size()); ++i)
    if (dirty_at(i)) {
      dirty.push_back(i);
      names.push_back(tab_name(i));
    }
  const PromptButton answer = ask({PromptKind::question, "退出", tk_quit_question(names),
                                   {PromptButton::yes, PromptButton::no, PromptButton::cancel}});
  if (answer == PromptButton::yes) {
    for (int i : dirty) {
      // An index that is no longer in the store is skipped.
      if (i >= static_cast<int>(store.size())) continue;
      if (i != store.active_index()) switch_to(i);
      host_.save();
      if (dirty_at(i)) return false;  // the window stays open on that tab
    }
    drafts.clear();
    return true;
  }
  // Cancel or a closed box keeps the window open. No keeps the changes only in a forced draft, and
  // a failed write asks whether to quit anyway.
  if (answer != PromptButton::no) return false;
  return write_draft_now() || ask({PromptKind::warning, "草稿写入失败", std::string(TK_DRAFT_WRITE_FAILED),
                                   {PromptButton::yes, PromptButton::no}}) == PromptButton::yes;
}

}  // namespace numbra::shell
