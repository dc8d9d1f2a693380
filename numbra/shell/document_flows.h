#pragma once
// A window's tabs: new, switch and close, a document taking a tab, the draft offered at
// start-up, the autosave tick and the quit question. The steps both windows take, once; the
// flow asks through a prompter, keeps the draft through the window's DraftKeeper and acts on
// the widgets through a host. Where the windows' steps or texts differ, their style says how.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "numbra/app/document_store.h"
#include "numbra/shell/editor.h"
#include "numbra/shell/prompts.h"
#include "numbra/shell/session.h"

namespace numbra::shell {

// What quitting with unsaved scores asks: whether to write the draft first (Qt), or to save
// each score, keep the draft or stay (Tk).
enum class QuitQuestion { write_draft, save_each };

struct DocumentFlowStyle {
  // A background tab's close button first shows that tab and then asks (Qt); Tk asks about
  // the tab where it is and shows it only to save it.
  bool show_before_asking = true;
  // A clean tab asks "确认关闭「…」？" before it goes (Tk); Qt closes it at once.
  bool confirm_clean_close = false;
  // After a close or a save the draft is written again at once while something is unsaved
  // (Tk); Qt only deletes it when nothing is, and leaves the rest to the next tick.
  bool rewrite_draft_after_change = false;
  // A tab switch says "已切换：…" (Tk); Qt's says nothing.
  bool switch_status = false;
  // The start-up question's text: Qt's one line, or Tk's box with titles and times.
  std::string (*draft_question)(const DraftOffer&) = &qt_draft_question;
  // The older single-document draft is offered too (Tk); Qt leaves its file alone.
  bool offer_single_form = false;
  DraftRestoreStyle restore = QT_DRAFT_RESTORE;
  // The status line says what became of the draft when the question is answered No or put
  // off, and names the draft's time and count when it was restored (Tk); Qt says only
  // "已恢复自动保存草稿".
  bool recovery_statuses = false;
  // A tick tells its notice only when the draft on disk holds the documents (Qt); Tk's tells
  // it whenever the write did not fail.
  bool notice_needs_current_draft = true;
  QuitQuestion quit = QuitQuestion::write_draft;
};
inline constexpr DocumentFlowStyle QT_DOCUMENT_FLOWS{};
inline constexpr DocumentFlowStyle TK_DOCUMENT_FLOWS{
    .show_before_asking = false,
    .confirm_clean_close = true,
    .rewrite_draft_after_change = true,
    .switch_status = true,
    .draft_question = &tk_draft_question,
    .offer_single_form = true,
    .restore = TK_DRAFT_RESTORE,
    .recovery_statuses = true,
    .notice_needs_current_draft = false,
    .quit = QuitQuestion::save_each};

// What a flow does to its window.
struct DocumentFlowHost {
  std::function<Prompter&()> prompter;
  std::function<app::DocumentStore&()> store;
  std::function<DraftKeeper&()> drafts;
  // Copies the widgets into the active document; and the active score as they hold it.
  std::function<void()> flush;
  std::function<EditorState()> editor;
  // Stops the segment playback of the active score before it leaves the widgets.
  std::function<void()> stop_playback;
  // The user turns to another tab (Qt: score playback stops, the status holds no outcome
  // any more). May be empty.
  std::function<void()> turning;
  // The active document goes into the widgets; the tabs, the play bar and the preview follow.
  std::function<void()> show_active;
  // The tabs alone, after a background tab went.
  std::function<void()> rebuild_tabs;
  std::function<void(const std::string& text, bool error)> status;
  // Saves the active score (its own dialogs and refusals); the flow reads the outcome from
  // the dirty state.
  std::function<void()> save;
  // The older single-document draft fills the start-up tab and stays unsaved (Tk).
  std::function<void(const app::ScoreDocument& restored)> fill_active;
  // A tick's draft write for the status line: false when it failed.
  std::function<void(bool written)> autosave_noted;
};

class DocumentFlows {
 public:
  DocumentFlows(DocumentFlowStyle style, DocumentFlowHost host) : style_(style), host_(std::move(host)) {}

  // Start-up: the draft offered and restored, put off or given up; a window with no tab yet
  // starts with a blank one; what was found damaged goes on the status line last. True when
  // restored tabs were shown, their preview with them.
  bool start(bool settings_unreadable);

  void new_score();
  // A document takes a new tab, or the place of the tab at `index`; the status reports it.
  void append(app::DocumentPtr doc, const std::string& status = {});
  void replace_at(int index, app::DocumentPtr doc, const std::string& status = {});
  void switch_to(int index);
  // By delta tabs, round the ends.
  void switch_by(int delta);
  // Closes a tab (the active one when none is named), asking first when it is unsaved.
  void close(std::optional<int> index = std::nullopt);

  // After a save or a close: the draft is deleted when nothing is unsaved, and, as the
  // style says, written again at once when something is.
  void draft_after_change();
  void autosave_tick();
  // A forced draft of every unsaved document; false when the write failed.
  bool write_draft_now();
  // The quit question and what its answer does to the documents and the draft; false keeps
  // the window open.
  bool may_quit();

  bool dirty_at(int index) const;
  std::string tab_name(int index) const;

 private:
  enum class Recovered { nothing, tabs, single };
  Recovered offer_draft(std::vector<app::DraftDamage>& damaged);
  // Flushes the active document and leaves it as dirty or clean as the widgets hold it.
  void leave_active();
  void remove(int index, const std::string& name);
  PromptButton ask(MessagePrompt prompt);

  DocumentFlowStyle style_;
  DocumentFlowHost host_;
};

}  // namespace numbra::shell
