#pragma once
// The hand-over between a window's widgets and its document store. Only the active score
// lives in the widgets; this is that score as plain values, and the rules for copying it
// into its stored document and back.
#include <optional>
#include <string>
#include <vector>

#include "numbra/app/document_store.h"
#include "numbra/score/model.h"
#include "numbra/shell/header.h"

namespace numbra::shell {

struct EditorState {
  HeaderFields fields;  // as typed
  std::string body;
  std::optional<std::string> current_file;
  std::optional<app::EditorSnapshot> clean_snapshot;  // absent counts as dirty
  std::optional<app::SelectionKey> sel;
};

app::EditorSnapshot editor_snapshot(const EditorState& state);
bool editor_is_dirty(const EditorState& state);

// The widgets' values of a stored document (for loading it).
EditorState editor_state_of(const app::ScoreDocument& doc);

// Copies the six values into the document; the Tk window keeps the selection with it too.
// The document's clean snapshot is not touched.
void flush_editor(app::ScoreDocument& doc, const EditorState& state, bool store_selection);

// After a flush the document leaves the widgets as dirty or clean as it was in them.
void keep_clean_state(app::ScoreDocument& doc, const EditorState& state);

// A score read from `path` as a clean document tied to that file.
app::DocumentPtr document_from_file(const RawScore& raw, const std::string& path);

// The tab texts of every open document: the active one from the widgets, the others from
// their records; `pad` as for tab_text.
std::vector<std::string> tab_texts(const app::DocumentStore& store, const EditorState& active,
                                   int pad = 0);

}  // namespace numbra::shell
