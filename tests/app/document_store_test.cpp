/*
 * Exercises DocumentStore, an ordered list of shared ScoreDocument pointers with an active index.
 * Three helpers support the tests: titled builds a clean document, three_docs fills a store with
 * A, B and C and a chosen active tab, and titles joins the titles so an order check is one string
 * compare. The tests cover the open limit, index errors and their messages, how closing a tab
 * moves the active index, session replacement with clamping, and lookups by path or placeholder.
 * Documents are held by pointer, so an edit made through the store is seen by the caller, and the
 * reverse.
 */
#include <gtest/gtest.h>

#include "numbra/app/app.h"
#include "numbra/support/errors.h"
#include "tests/fixtures/test_support.h"

using namespace numbra;
using namespace numbra::app;
using test_support::error_of;

namespace {

// Calling mark_clean after setting the title makes the title part of the clean snapshot, so these
// documents report not dirty until a test edits them.
DocumentPtr titled(const std::string& title) {
  auto d = std::make_shared<ScoreDocument>();
  d->title = title;
  d->mark_clean();
  return d;
}

// bootstrap takes the first document and append adds the rest. set_active comes last so that the
// chosen index already points at a document.
DocumentStore three_docs(int active) {
  DocumentStore store;
  store.bootstrap(titled("A"));
  store.append(titled("B"));
  store.append(titled("C"));
  store.set_active(active);
  return store;
}

// Joining one-letter titles lets an order check read as a short string such as "AC".
std::string titles(const DocumentStore& s) {
  std::string out;
  for (const auto& d : s.docs()) out += d->title;
  return out;
}

}  // namespace

TEST(document_store, empty_store_has_no_active_document) {
  DocumentStore store;
  EXPECT_EQ(store.size(), 0u);
  // An empty store still reports index 0. Only active() checks that the index points at a
  // document.
  EXPECT_EQ(store.active_index(), 0);
  EXPECT_EQ(error_of<IndexError>([&] { store.active(); }), "DocumentStore 为空");
}

TEST(document_store, active_index_left_behind_by_a_caller_raises) {
  DocumentStore store = three_docs(2);
  // docs() returns the mutable sequence, so popping behind the store's back leaves index 2 past
  // the two remaining documents. active() then raises instead of clamping.
  store.docs().pop_back();
  EXPECT_EQ(error_of<IndexError>([&] { store.active(); }), "活动索引越界：2");
}

TEST(document_store, docs_are_shared_with_the_caller) {
  DocumentStore store;
  auto doc = titled("A");
  store.bootstrap(doc);
  store.active()->body = "5 5 5";
  EXPECT_EQ(doc->body, "5 5 5");
  // A push through docs() is counted by size() with no limit check.
  store.docs().push_back(titled("B"));
  EXPECT_EQ(store.size(), 2u);
}

TEST(document_store, append_refuses_beyond_the_limit_and_changes_nothing) {
  DocumentStore store;
  store.bootstrap(titled("1"));
  // Counting from 2 to MAX_OPEN_SCORES fills the store exactly to the limit, which the message
  // below shows as 5.
  for (int i = 2; i <= MAX_OPEN_SCORES; ++i) store.append(titled(std::to_string(i)));
  EXPECT_FALSE(store.can_open_more());
  store.set_active(1);
  // The refused append leaves both the order "12345" and the active index 1 as they were.
  EXPECT_EQ(error_of<RuntimeError>([&] { store.append(titled("6")); }), "最多同时打开 5 张简谱");
  EXPECT_EQ(titles(store), "12345");
  EXPECT_EQ(store.active_index(), 1);

  // The limit comes from the options. A store built with max_open 2 refuses new_blank as well as
  // append once it holds two documents, and the message carries that number. append also works
  // without a prior bootstrap.
  DocumentStore small({.max_open = 2});
  small.append(titled("a"));
  small.append(titled("b"));
  EXPECT_THROW(small.new_blank(), RuntimeError);
  EXPECT_EQ(error_of<RuntimeError>([&] { small.append(titled("c")); }), "最多同时打开 2 张简谱");
}

TEST(document_store, out_of_range_indexes_raise_with_their_texts) {
  DocumentStore store = three_docs(0);
  struct Case {
    long long index;
    bool close;
    const char* message;
  };
  // The message prefix tells set_active apart from remove_at, and a negative index is echoed as
  // written.
  const Case cases[] = {{3, false, "活动索引越界：3"},
                        {-1, false, "活动索引越界：-1"},
                        {3, true, "关闭索引越界：3"},
                        {-2, true, "关闭索引越界：-2"}};
  for (const Case& c : cases) {
    const std::string got = error_of<IndexError>([&] {
      if (c.close)
        store.remove_at(c.index);
      else
        store.set_active(c.index);
    });
    EXPECT_EQ(got, c.message);
  }
  // After all four failed calls, the documents and the active index are unchanged.
  EXPECT_EQ(titles(store), "ABC");
  EXPECT_EQ(store.active_index(), 0);
}

TEST(document_store, closing_the_only_tab_leaves_a_clean_blank_document) {
  DocumentStore store;
  auto doc = titled("小星星");
  doc->body = "3 3 4 5";
  store.bootstrap(doc);
  // Closing the only document puts a clean blank placeholder in its place, so the store is never
  // left empty. The result carries the closed title and three true flags.
  RemoveResult r = store.remove_at(0);
  EXPECT_EQ(r, (RemoveResult{"小星星", true, true, true}));
  ASSERT_EQ(store.size(), 1u);
  EXPECT_FALSE(store.active()->is_dirty());
  EXPECT_TRUE(is_blank_placeholder(*store.active()));
}

TEST(document_store, closing_tabs_moves_the_active_index) {
  struct Case {
    int active;
    int close;
    std::string left;
    int new_active;
    bool was_active;
    bool need_reload;
  };
  // The cases show the rule. Closing the active tab selects the tab that slides into its slot, or
  // the new last tab if it was last, and asks for a reload. Closing a tab before the active one
  // shifts the index down by one, and closing a tab after it leaves the index alone.
  const Case cases[] = {
      {2, 2, "AB", 1, true, true},    // last tab active and closed: the new last one
      {2, 0, "BC", 1, false, false},  // active after the closed one moves down
      {0, 1, "AC", 0, false, false},  // a tab after the active one
      {1, 1, "AC", 1, true, true},    // active in the middle: the next one
  };
  for (const Case& c : cases) {
    DocumentStore store = three_docs(c.active);
    RemoveResult r = store.remove_at(c.close);
    EXPECT_EQ(titles(store), c.left);
    EXPECT_EQ(store.active_index(), c.new_active) << c.active << " " << c.close;
    EXPECT_EQ(r.was_active, c.was_active);
    EXPECT_EQ(r.need_reload, c.need_reload);
    // With more than one tab open, closing never substitutes a blank document.
    EXPECT_FALSE(r.replaced_with_blank);
  }
}

TEST(document_store, close_name_is_given_one_or_display_name) {
  DocumentStore store = three_docs(0);
  store.docs()[1]->source_file = "/tmp/b.txt";
  // An empty given name falls back to display_name, which takes the file name of source_file,
  // "b.txt". The second call then closes index 0, with its own name used as given.
  EXPECT_EQ(store.remove_at(1, std::string("")).closed_name, "b.txt");
  EXPECT_EQ(store.remove_at(0, std::string("标签名")).closed_name, "标签名");
}

TEST(document_store, replace_session_clamps_the_active_index) {
  DocumentStore store = three_docs(1);
  // An empty session leaves one clean document with the default body, the same as closing the last
  // tab.
  store.replace_session({});
  ASSERT_EQ(store.size(), 1u);
  EXPECT_FALSE(store.active()->is_dirty());
  EXPECT_EQ(store.active()->body, DEFAULT_SCORE_BODY);

  std::vector<DocumentPtr> docs = {titled("X"), titled("Y"), titled("Z")};
  // With three documents, index 7 clamps to 2 and index -4 clamps to 0.
  store.replace_session(docs, 7);
  EXPECT_EQ(store.active_index(), 2);
  store.replace_session(docs, -4);
  EXPECT_EQ(store.active_index(), 0);
  // The store keeps its own sequence; the documents are shared.
  docs.pop_back();
  EXPECT_EQ(store.size(), 3u);
  EXPECT_EQ(store.docs()[0], docs[0]);
  // The limit is not applied here.
  std::vector<DocumentPtr> many(7, titled("M"));
  store.replace_session(many, 6);
  EXPECT_EQ(store.size(), 7u);
  EXPECT_EQ(store.active_index(), 6);
}

TEST(document_store, lookups_and_session_state) {
  DocumentStore store = three_docs(0);
  store.docs()[2]->source_file = "/tmp/score/c.txt";
  store.docs()[2]->mark_clean();
  // find_by_path compares normalized paths, so the ".." spelling finds index 2, while an empty
  // path finds nothing.
  EXPECT_EQ(store.find_by_path(std::string("/tmp/score/../score/c.txt")), 2);
  EXPECT_EQ(store.find_by_path(std::string("")), std::nullopt);
  EXPECT_EQ(store.find_blank_placeholder(), std::nullopt);
  // A clean document with the default title and body is reported as the blank placeholder.
  store.docs()[1]->title = "未命名";
  store.docs()[1]->mark_clean();
  EXPECT_EQ(store.find_blank_placeholder(), 1);

  EXPECT_FALSE(store.any_dirty());
  // Editing a body after mark_clean is enough to make any_dirty true.
  store.docs()[0]->body = "1";
  EXPECT_TRUE(store.any_dirty());
  // Snapshots carry the current unsaved body and the source path.
  const auto snaps = store.session_snapshots();
  ASSERT_EQ(snaps.size(), 3u);
  EXPECT_EQ(snaps[0].body, "1");
  EXPECT_EQ(snaps[2].source_file, "/tmp/score/c.txt");

  EXPECT_TRUE(store.any_nonempty_body());
  // Bodies made only of spaces and newlines count as empty.
  for (auto& d : store.docs()) d->body = " \n";
  EXPECT_FALSE(store.any_nonempty_body());
}

TEST(document_store, replace_active_and_replace_at) {
  DocumentStore empty;
  auto a = titled("A");
  // On an empty store, replace_active inserts the document and returns it.
  EXPECT_EQ(empty.replace_active(a), a);
  EXPECT_EQ(empty.size(), 1u);

  DocumentStore store = three_docs(1);
  store.replace_active(titled("b"));
  EXPECT_EQ(titles(store), "AbC");
  // replace_at also makes the replaced slot active, moving the index from 1 to 2.
  store.replace_at(2, titled("c"));
  EXPECT_EQ(titles(store), "Abc");
  EXPECT_EQ(store.active_index(), 2);
}
