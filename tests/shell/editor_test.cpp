/*
 * Checks how EditorState tracks unsaved edits, and how it moves to and from an app::ScoreDocument.
 * editor_is_dirty compares the widgets with their clean_snapshot. flush_editor and
 * keep_clean_state write widget state into a document record. tab_texts and document_from_file
 * build tab labels and records from that state or from a read file.
 */
#include <gtest/gtest.h>

#include "numbra/shell/editor.h"

using namespace numbra;
using namespace numbra::shell;

namespace {

// The snapshot is taken of the state itself, so it starts clean; only the title field is filled.
EditorState clean_state(std::string body) {
  EditorState s;
  s.fields = {"小星星", "", "", ""};
  s.body = std::move(body);
  s.clean_snapshot = editor_snapshot(s);
  return s;
}

}  // namespace

TEST(editor_state, typing_and_undoing_returns_to_clean) {
  EditorState s = clean_state("1 2 3");
  EXPECT_FALSE(editor_is_dirty(s));
  s.body += "4";
  EXPECT_TRUE(editor_is_dirty(s));
  s.body.pop_back();
  EXPECT_FALSE(editor_is_dirty(s));
  s.fields.bpm = " ";  // untrimmed values count
  EXPECT_TRUE(editor_is_dirty(s));
  // With no snapshot the state counts as dirty, even once bpm is back to empty.
  s.clean_snapshot.reset();
  s.fields.bpm.clear();
  EXPECT_TRUE(editor_is_dirty(s));
}

TEST(editor_state, a_document_leaves_the_widgets_as_dirty_as_it_was) {
  // Dirty in the widgets: the document keeps the old clean snapshot and stays dirty.
  app::ScoreDocument doc;
  EditorState dirty = clean_state("1 2 3");
  dirty.body = "1 2 3 4";
  dirty.sel = app::SelectionKey{1, 2};
  // With false as the last argument the selection is not written, so doc.sel stays empty.
  flush_editor(doc, dirty, false);
  keep_clean_state(doc, dirty);
  EXPECT_EQ(doc.body, "1 2 3 4");
  EXPECT_FALSE(doc.sel);
  EXPECT_TRUE(doc.is_dirty());
  EXPECT_EQ(doc.clean_snapshot, dirty.clean_snapshot);
  // Editing back to the saved text in the widgets: the record is clean afterwards.
  EditorState back = editor_state_of(doc);
  back.body = "1 2 3";
  flush_editor(doc, back, true);
  keep_clean_state(doc, back);
  EXPECT_FALSE(doc.is_dirty());

  // The Tk window keeps the selection with the document.
  flush_editor(doc, dirty, true);
  EXPECT_EQ(doc.sel, (app::SelectionKey{1, 2}));
  EXPECT_EQ(editor_state_of(doc).sel, (app::SelectionKey{1, 2}));
}

TEST(editor_state, tab_texts_read_the_widgets_for_the_active_tab) {
  app::DocumentStore store;
  auto saved = std::make_shared<app::ScoreDocument>();
  saved->source_file = "/s/a.txt";
  saved->mark_clean();
  store.bootstrap(saved);
  auto active = std::make_shared<app::ScoreDocument>();
  store.append(active);
  EditorState widgets = clean_state("1 2");
  widgets.fields.title = " 新歌 ";
  widgets.body = "1 2 3";
  // The saved tab shows its file name. The active one reads the widgets: the title trimmed, and "
  // *" because "1 2 3" differs from the snapshot's "1 2". A width of 2 pads each side with two
  // blanks.
  EXPECT_EQ(tab_texts(store, widgets), (std::vector<std::string>{"a.txt", "新歌 *"}));
  EXPECT_EQ(tab_texts(store, widgets, 2), (std::vector<std::string>{"  a.txt  ", "  新歌 *  "}));
}

TEST(editor_state, a_read_file_opens_clean_and_tied_to_its_path) {
  RawScore raw;
  raw.title = "小星星";
  raw.key = "C";
  raw.time_signature = "4/4";
  raw.bpm = 96;
  raw.body = "1 1 5 5 | 6 6 5 - |";
  const app::DocumentPtr doc = document_from_file(raw, "/scores/star.txt");
  EXPECT_EQ(doc->bpm, "96");
  EXPECT_EQ(doc->source_file, std::optional<std::string>("/scores/star.txt"));
  EXPECT_FALSE(editor_is_dirty(editor_state_of(*doc)));

  // With no bpm read, the document's bpm becomes the empty string.
  raw.bpm.reset();
  EXPECT_EQ(document_from_file(raw, "/scores/star.txt")->bpm, "");
}
