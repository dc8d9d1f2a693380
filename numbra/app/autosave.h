#pragma once
// The autosave draft: every open document in one JSON file in the user folder, written
// atomically and read back tolerantly (a damaged draft reads as absent).
#include <optional>
#include <string>
#include <vector>

#include "numbra/app/documents.h"
#include "numbra/app/json_values.h"

namespace numbra::app {

inline constexpr int AUTOSAVE_INTERVAL_MS = 10000;
inline constexpr int DRAFT_VERSION = 4;

using SessionSnapshots = std::vector<EditorSnapshot>;

// Without a path, the draft is this process's own in the user folder's "autosave" folder
// (worked out at each call): "draft.json", or "draft-<n>.json" while other running windows
// hold those. A process holds its draft by a lock the system drops when the process ends,
// so no other window offers, overwrites or deletes it. A draft nobody holds any more is
// taken over by the next process that loads the draft: it offers that one (joined by every
// further orphan of the multi-document form) and from then on writes it.

// The draft object, or absent when the file is missing, unreadable, no UTF-8 JSON object,
// or offers nothing to restore. Never throws.
std::optional<Json> load_draft(const std::optional<std::string>& path = std::nullopt);

// A draft file found damaged (cut short, not JSON, of the wrong shape) and moved aside to a
// ".bad" name of its own; the documents that could still be read stay in the draft.
struct DraftDamage {
  std::string set_aside_as;
  int recovered = 0;
};
// The same; without a path, every damaged draft taken over is set aside first and listed
// in `damaged`.
std::optional<Json> load_draft(const std::optional<std::string>& path, std::vector<DraftDamage>* damaged);
// Writes through a temporary file of its own and one rename; false on any file-system
// failure. The own draft written, the orphans it took over are deleted.
bool write_draft(const Json& draft, const std::optional<std::string>& path = std::nullopt);
// Deletes the draft (the own one with the orphans it took over) and the "<path>.tmp" older
// versions left when they are regular files; ignores failures. Another instance's
// temporary file in flight is left alone.
void clear_draft(const std::optional<std::string>& path = std::nullopt);

// The start-up question was put off (closed, Escape): the drafts load_draft took over stay
// on disk unchanged for a later start, and this process writes its own into a free file.
void keep_drafts_for_later(const std::optional<std::string>& path = std::nullopt);
// After a restore that opened the first `taken` entries of the loaded draft: the further
// ones go into a draft file of their own that this process does not hold, offered by the
// next start, so the next write cannot drop them. When that file cannot be written, the
// drafts taken over are kept as they are instead (as keep_drafts_for_later); false then.
bool set_aside_draft_rest(const Json& draft, std::size_t taken, const std::optional<std::string>& path = std::nullopt);

// A new document from one draft entry (also from the older single-document top level).
// Dirty: no clean snapshot; otherwise marked clean.
DocumentPtr document_from_draft_item(const Json& item, bool dirty);
Json build_draft_doc_payload(const ScoreDocument& doc);
Json build_draft_payload(const std::vector<DocumentPtr>& docs, long long active_index,
                         const std::optional<std::string>& saved_at = std::nullopt);

struct DraftWriteOptions {
  bool force = false;
  std::optional<SessionSnapshots> last_snap;
  std::optional<std::string> path;
};

struct DraftWriteResult {
  bool ok = true;
  // What the caller remembers as its last snapshots (absent: nothing on disk to compare).
  std::optional<SessionSnapshots> snapshots;
};

// Writes the draft only when needed: something dirty (or forced), some body not blank and
// the snapshots changed (or forced). A forced write with every body blank removes the
// draft instead, so no stale draft is offered later.
DraftWriteResult maybe_write_draft(const std::vector<DocumentPtr>& docs, long long active_index,
                                   const DraftWriteOptions& options = {});

// The draft's "active_index" as a whole number; 0 when missing or not a whole number.
long long draft_active_index(const Json& draft);

struct DraftRestoreOptions {
  // Absent: each entry's own "dirty" value (true when missing).
  std::optional<bool> dirty;
  int max_entries = MAX_OPEN_SCORES;
  // When the active entry was skipped or does not exist: the first restored tab instead
  // of the clamped index.
  bool first_when_missing = false;
};

struct RestoredSession {
  std::vector<DocumentPtr> documents;
  int active_index = 0;
};

// The documents of a draft's "documents" list: its first max_entries entries, skipping
// entries that are no objects or whose "body" is no text. The active index points at the
// tab restored from the draft's active entry; when that entry was skipped or does not
// exist it is clamped into the restored tabs (or is the first, see the options).
RestoredSession restore_draft_session(const Json& draft, const DraftRestoreOptions& options = {});

}  // namespace numbra::app
