#pragma once
// The autosave draft as the windows use it: the recovery offer at start-up, turning the
// draft back into tabs, the draft writer that forgets its snapshots whenever the draft is
// deleted, and the exit questions.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "numbra/app/autosave.h"
#include "numbra/shell/editor.h"

namespace numbra::shell {

// What the start-up question names. The older single-document draft is offered too.
struct DraftOffer {
  bool single_form = false;
  int entry_count = 0;              // every entry of "documents" (1 for the single form)
  int offered_count = 0;            // at most five of them
  std::vector<std::string> titles;  // of the offered entries that are objects
  std::string saved_at;             // "未知时间" when absent
  // The times of the drafts merged into this one, oldest first, when there are several.
  std::vector<std::string> draft_times;
  std::optional<std::string> source_file;  // single form only
};

// Absent when the draft holds nothing to restore.
std::optional<DraftOffer> draft_offer(const app::Json& draft);

// "发现未保存草稿（N 份）。是否恢复？"; N counts every entry, and when more than five are
// there a second line says that the rest wait for the next start (Tk alike).
std::string qt_draft_question(const DraftOffer& offer);
// The Tk box: count, titles, time (each merged draft's, when several were merged) and the
// file of a single-document draft.
std::string tk_draft_question(const DraftOffer& offer);
// Escaping the Tk question keeps the drafts for the next start, and says so.
inline constexpr std::string_view DRAFTS_KEPT_STATUS = "草稿已保留，下次启动时再询问是否恢复";

// Qt restores every document as unsaved; Tk keeps each entry's own dirty flag and opens the
// first tab when the draft's active entry was not restored.
struct DraftRestoreStyle {
  bool force_dirty = true;
  bool first_when_missing = false;
};
inline constexpr DraftRestoreStyle QT_DRAFT_RESTORE{.force_dirty = true, .first_when_missing = false};
inline constexpr DraftRestoreStyle TK_DRAFT_RESTORE{.force_dirty = false, .first_when_missing = true};

struct RestoredDraft {
  std::vector<app::DocumentPtr> documents;  // empty: nothing could be restored
  int active_index = 0;
};

// The first five entries (or the single document, always unsaved); nothing for an empty
// result, which the window answers by deleting the draft.
RestoredDraft restore_draft(const app::Json& draft, const DraftOffer& offer,
                            const DraftRestoreStyle& style);

// What start-up found damaged, for the status line: "草稿文件已损坏，已另存为 …；能读出的 N
// 份已恢复" for drafts set aside (named by their file names; "未恢复" when the user did not
// take the restore, nothing after the names when none could be read), and a settings file
// that reads as the defaults. Empty when nothing was.
std::string start_damage_text(bool settings_unreadable, const std::vector<app::DraftDamage>& drafts,
                              bool restored);

// "已恢复草稿（{saved_at}，{n} 份）" or, for the single form, "已恢复草稿（{saved_at}）".
std::string tk_restored_status(const DraftOffer& offer, int restored);

// The draft file of one window. Every deletion forgets the snapshots of the last write, so
// a document edited back to that state is written again.
class DraftKeeper {
 public:
  explicit DraftKeeper(std::optional<std::string> path = std::nullopt);

  struct Result {
    bool ok = true;        // false: the write failed
    bool current = false;  // the draft on disk holds these documents
  };
  Result write(const std::vector<app::DocumentPtr>& docs, int active_index, bool force = false);
  // Also drops the copy kept for an end (below).
  void clear();
  // The recovery question was put off (closed, Escape): the drafts stay for the next start.
  void keep_for_later();
  // Before restoring: the entries past the offered ones go into a draft of their own for
  // the next start, so no write of this window drops them.
  void set_aside_rest(const app::Json& draft, const DraftOffer& offer);
  // After restoring: when a rest was set aside, the restored documents go into this window's
  // draft at once, which removes the drafts they came from, so that a crash now offers each
  // document once, not the rest twice.
  void restored(const std::vector<app::DocumentPtr>& docs, int active_index);
  const std::optional<app::SessionSnapshots>& last_snapshots() const { return last_snap_; }
  const std::optional<std::string>& path() const { return path_; }

  // A copy of the documents as they stand after the window's last change, for an end that
  // finds the window's thread busy (a long export). Kept on the window's thread after every
  // change: the stored documents, the active one as the widgets hold it.
  void keep_copy(const std::vector<app::DocumentPtr>& docs, int active_index, const EditorState& active);
  // On any thread: the copy as a forced draft when some document in it is unsaved; true when
  // written or when nothing is unsaved. Leaves the remembered snapshots alone.
  bool write_copy() const;

 private:
  std::optional<std::string> path_;
  std::optional<app::SessionSnapshots> last_snap_;
  bool rest_set_aside_ = false;
  mutable std::mutex copy_mu_;
  std::vector<app::DocumentPtr> copy_;  // never changed once made: replaced whole
  int copy_active_ = 0;
};

inline constexpr std::string_view QT_QUIT_QUESTION = "还有未保存的曲谱。退出前写入草稿？";
inline constexpr std::string_view QT_DRAFT_WRITE_FAILED = "未能写入自动保存草稿。仍要退出吗？";
inline constexpr std::string_view TK_DRAFT_WRITE_FAILED =
    "未能写入自动保存草稿。仍要退出吗？\n未保存的修改可能丢失。";
// "有 n 份曲谱尚未保存：" with the first five names and what each button does.
std::string tk_quit_question(const std::vector<std::string>& dirty_names);

}  // namespace numbra::shell
