/*
 * Keeps one window's tabs as a vector of shared document pointers plus an active index, and the
 * mutating methods here move that index along with the vector. Lookups by path or for a blank
 * placeholder return positions, which callers then pass to set_active, replace_at or remove_at.
 * Closing the last tab does not leave the store empty: bootstrap puts a fresh blank document in
 * its place. The snapshot and dirty queries report on every tab at once.
 */
#include "numbra/app/document_store.h"

#include <algorithm>
#include <string>

#include "numbra/support/errors.h"
#include "numbra/support/text.h"

namespace numbra::app {

DocumentStore::DocumentStore(DocumentStoreOptions options) : max_open_(options.max_open) {}

DocumentPtr DocumentStore::active() const {
  // The size check guards the index because docs() hands out the live vector, so a caller can
  // erase entries without the index following.
  if (docs_.empty()) throw IndexError("DocumentStore 为空");
  // Callers may shrink the live sequence themselves.
  if (active_index_ >= static_cast<int>(docs_.size()))
    throw IndexError("活动索引越界：" + std::to_string(active_index_));
  return docs_[static_cast<std::size_t>(active_index_)];
}

bool DocumentStore::can_open_more() const {
  // The size is widened to long long so it compares with the int limit without a signed and
  // unsigned mix; a limit of 0 or below makes every append throw.
  return static_cast<long long>(docs_.size()) < max_open_;
}

std::optional<int> DocumentStore::find_by_path(const std::optional<std::string>& path) const {
  for (std::size_t i = 0; i < docs_.size(); ++i) {
    if (paths_equal(docs_[i]->source_file, path)) return static_cast<int>(i);
  }
  return std::nullopt;
}

std::optional<int> DocumentStore::find_blank_placeholder() const {
  for (std::size_t i = 0; i < docs_.size(); ++i) {
    if (is_blank_placeholder(*docs_[i])) return static_cast<int>(i);
  }
  return std::nullopt;
}

std::vector<EditorSnapshot> DocumentStore::session_snapshots() const {
  std::vector<EditorSnapshot> out;
  out.reserve(docs_.size());
  for (const auto& d : docs_) out.push_back(d->snapshot());
  return out;
}

bool DocumentStore::any_dirty() const {
  return std::any_of(docs_.begin(), docs_.end(), [](const DocumentPtr& d) { return d->is_dirty(); });
}

bool DocumentStore::any_nonempty_body() const {
  return std::any_of(docs_.begin(), docs_.end(),
                     [](const DocumentPtr& d) { return !text::strip(d->body).empty(); });
}

void DocumentStore::bootstrap(DocumentPtr doc) {
  docs_.assign(1, std::move(doc));
  active_index_ = 0;
}

void DocumentStore::replace_session(const std::vector<DocumentPtr>& documents,
                                    long long active_index) {
  if (documents.empty()) {
    bootstrap(new_blank_document());
    return;
  }
  docs_ = documents;
  // The empty case returned above, so last is at least 0 and clamp gets a valid range: with 3
  // documents an index of 7 becomes 2 and -1 becomes 0.
  const long long last = static_cast<long long>(docs_.size()) - 1;
  active_index_ = static_cast<int>(std::clamp(active_index, 0LL, last));
}

DocumentPtr DocumentStore::set_active(long long index) {
  if (index < 0 || index >= static_cast<long long>(docs_.size()))
    throw IndexError("活动索引越界：" + std::to_string(index));
  active_index_ = static_cast<int>(index);
  return docs_[static_cast<std::size_t>(index)];
}

DocumentPtr DocumentStore::append(DocumentPtr doc) {
  if (!can_open_more())
    throw RuntimeError("最多同时打开 " + std::to_string(max_open_) + " 张简谱");
  docs_.push_back(doc);
  // The appended tab becomes the active one.
  active_index_ = static_cast<int>(docs_.size()) - 1;
  return doc;
}

DocumentPtr DocumentStore::replace_active(DocumentPtr doc) {
  if (docs_.empty()) {
    bootstrap(doc);
    return doc;
  }
  // The active index stays where it was; only the document in that slot changes.
  docs_[static_cast<std::size_t>(active_index_)] = doc;
  return doc;
}

DocumentPtr DocumentStore::replace_at(long long index, DocumentPtr doc) {
  if (index < 0 || index >= static_cast<long long>(docs_.size()))
    throw IndexError("活动索引越界：" + std::to_string(index));
  docs_[static_cast<std::size_t>(index)] = doc;
  // Unlike replace_active, this also moves the active tab to the replaced slot.
  active_index_ = static_cast<int>(index);
  return doc;
}

DocumentPtr DocumentStore::new_blank() { return append(new_blank_document()); }

RemoveResult DocumentStore::remove_at(long long index, const std::optional<std::string>& closed_name) {
  if (index < 0 || index >= static_cast<long long>(docs_.size()))
    throw IndexError("关闭索引越界：" + std::to_string(index));
  const auto i = static_cast<std::size_t>(index);
  RemoveResult result;
  // An absent or empty name falls back to the document's display name, read before the entry is
  // erased.
  result.closed_name =
      (closed_name && !closed_name->empty()) ? *closed_name : docs_[i]->display_name();
  result.was_active = index == active_index_;
  // Closing the only tab swaps in a clean blank document, so the editor must reload whether or not
  // that tab was active.
  if (docs_.size() == 1) {
    bootstrap(new_blank_document());
    result.need_reload = true;
    result.replaced_with_blank = true;
    return result;
  }
  docs_.erase(docs_.begin() + static_cast<std::ptrdiff_t>(i));
  // With tabs 0 to 3 and tab 3 active, closing tab 1 gives active 2, the same document, with no
  // reload. Closing the active tab 1 keeps index 1, now the former tab 2, and asks for a reload.
  // Closing the active tab 3 gives min(3, 2) = 2.
  if (active_index_ > index) {
    --active_index_;
  } else if (result.was_active) {
    active_index_ = static_cast<int>(std::min<long long>(index, static_cast<long long>(docs_.size()) - 1));
    result.need_reload = true;
  }
  return result;
}

}  // namespace numbra::app
