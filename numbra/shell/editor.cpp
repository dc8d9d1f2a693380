/*
 * Moves the active score between the plain EditorState the widgets hold and its stored
 * ScoreDocument. Dirtiness compares a snapshot of the six editable values with the remembered
 * clean snapshot. flush_editor copies the values into the document and keep_clean_state then
 * carries the dirty or clean mark across, so the two are called in that order. Tab texts take the
 * active score from the widgets and every other one from the store.
 */
#include "numbra/shell/editor.h"

#include <memory>

#include "numbra/shell/texts.h"

namespace numbra::shell {

app::EditorSnapshot editor_snapshot(const EditorState& s) {
  return app::EditorSnapshot{s.fields.title, s.fields.key, s.fields.time_signature,
                             s.fields.bpm,   s.body,       s.current_file};
}

bool editor_is_dirty(const EditorState& s) {
  // With no clean snapshot the score was never marked clean, so it counts as dirty without any
  // comparison.
  return !s.clean_snapshot || *s.clean_snapshot != editor_snapshot(s);
}

EditorState editor_state_of(const app::ScoreDocument& doc) {
  return EditorState{HeaderFields{doc.title, doc.key, doc.time_signature, doc.bpm}, doc.body,
                     doc.source_file, doc.clean_snapshot, doc.sel};
}

app::DocumentPtr document_from_file(const RawScore& raw, const std::string& path) {
  auto doc = std::make_shared<app::ScoreDocument>();
  doc->title = raw.title;
  doc->key = raw.key;
  doc->time_signature = raw.time_signature;
  // A missing BPM becomes an empty field text, the same form the BPM widget holds when nothing is
  // typed.
  doc->bpm = raw.bpm ? std::to_string(*raw.bpm) : std::string();
  doc->body = raw.body;
  doc->source_file = path;
  doc->mark_clean();
  return doc;
}

void flush_editor(app::ScoreDocument& doc, const EditorState& s, bool store_selection) {
  doc.title = s.fields.title;
  doc.key = s.fields.key;
  doc.time_signature = s.fields.time_signature;
  doc.bpm = s.fields.bpm;
  doc.body = s.body;
  doc.source_file = s.current_file;
  if (store_selection) doc.sel = s.sel;
}

void keep_clean_state(app::ScoreDocument& doc, const EditorState& s) {
  if (editor_is_dirty(s)) {
    doc.clean_snapshot = s.clean_snapshot;
  } else {
    doc.mark_clean();
  }
}

std::vector<std::string> tab_texts(const app::DocumentStore& store, const EditorState& active,
                                   int pad) {
  std::vector<std::string> out;
  const auto& docs = store.docs();
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (static_cast<int>(i) == store.active_index()) {
      out.push_back(tab_text(tab_display_name(active.fields.title, active.current_file),
                             editor_is_dirty(active), pad));
    } else {
      out.push_back(tab_text(docs[i]->display_name(), docs[i]->is_dirty(), pad));
    }
  }
  return out;
}

}  // namespace numbra::shell
