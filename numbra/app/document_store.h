#pragma once
// The ordered open documents of one window, with the active tab and the open limit.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "numbra/app/documents.h"

namespace numbra::app {

// Outcome of closing a tab.
struct RemoveResult {
  std::string closed_name;
  bool was_active = false;
  bool need_reload = false;
  bool replaced_with_blank = false;

  bool operator==(const RemoveResult&) const = default;
};

struct DocumentStoreOptions {
  int max_open = MAX_OPEN_SCORES;
};

// Holds no window objects. Documents are shared with the callers, which edit the active
// document's fields in place.
class DocumentStore {
 public:
  explicit DocumentStore(DocumentStoreOptions options = {});

  int max_open() const { return max_open_; }
  // The store's own live sequence (not a copy).
  std::vector<DocumentPtr>& docs() { return docs_; }
  const std::vector<DocumentPtr>& docs() const { return docs_; }
  std::size_t size() const { return docs_.size(); }
  int active_index() const { return active_index_; }

  // Throws IndexError "DocumentStore 为空" on an empty store.
  DocumentPtr active() const;
  bool can_open_more() const;
  std::optional<int> find_by_path(const std::optional<std::string>& path) const;
  std::optional<int> find_blank_placeholder() const;
  std::vector<EditorSnapshot> session_snapshots() const;
  bool any_dirty() const;
  bool any_nonempty_body() const;

  // The store then holds just this document, active (no limit check).
  void bootstrap(DocumentPtr doc);
  // Replaces every document (draft restore); an empty sequence gives one clean blank
  // document. The index is clamped into the new sequence; the limit is not applied.
  void replace_session(const std::vector<DocumentPtr>& documents, long long active_index = 0);
  // Throws IndexError "活动索引越界：{index}".
  DocumentPtr set_active(long long index);
  // Throws RuntimeError "最多同时打开 {max_open} 张简谱" when full, changing nothing.
  DocumentPtr append(DocumentPtr doc);
  DocumentPtr replace_active(DocumentPtr doc);
  // Puts the document at the index and makes it active; throws IndexError when out of range.
  DocumentPtr replace_at(long long index, DocumentPtr doc);
  // Appends a clean blank document (limit error as append).
  DocumentPtr new_blank();
  // Closes a tab; throws IndexError "关闭索引越界：{index}".
  RemoveResult remove_at(long long index, const std::optional<std::string>& closed_name = {});

 private:
  int max_open_;
  std::vector<DocumentPtr> docs_;
  int active_index_ = 0;
};

}  // namespace numbra::app
