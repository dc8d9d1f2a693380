#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "numbra/app/preview.h"
#include "numbra/shell/edit_trail.h"

using namespace numbra;
using namespace numbra::shell;

namespace {

// The notes of a body in reading order, kept alive with their parse.
struct Parsed {
  std::shared_ptr<const ParsedScore> score;
  std::vector<const Note*> notes;
  std::vector<NoteHit> hits;
};

Parsed parse(std::string_view body) {
  Parsed p;
  p.score = app::parse_score_body(body).parsed;
  for (const ScoreLine& line : p.score->lines)
    for (const Measure& m : line)
      for (const auto& n : m.notes) {
        p.notes.push_back(&*n);
        p.hits.push_back(NoteHit{&*n, {}, 0, 0, 1});
      }
  return p;
}

LinePosition at(int line, int column) { return {line, column}; }

bool same(const std::optional<LinePosition>& a, std::optional<LinePosition> b) {
  return a.has_value() == b.has_value() && (!a || (a->line == b->line && a->column == b->column));
}

// The head digits of the note found at a position of a body, or "" for none.
std::string head_at(const Parsed& p, const std::optional<LinePosition>& where) {
  if (!where) return "";
  const NoteHit* h = hit_at_head(p.hits, *where);
  return h ? (h->note->sharp ? "#" : "") + h->note->num : "";
}

}  // namespace

TEST(locate_change, the_change_between_two_texts) {
  struct Case {
    const char* before;
    const char* after;
    std::size_t hint;
    TextChange change;
  };
  const Case cases[] = {
      {"1 2 3 4", "5 1 2 3 4", 2, {0, 0, 2}},
      {"1 2 3", "1 5 3", 0, {2, 1, 1}},
      {"1 2 3", "1 2 3 4", 7, {5, 0, 2}},
      // A repeat leaves the place open: the hint (where the editor's cursor stands) decides.
      {"1 2", "1 1 2", 2, {0, 0, 2}},
      {"1 2", "1 1 2", 4, {2, 0, 2}},
      {"1 1 2", "1 2", 0, {0, 2, 0}},
      {"1 1 2", "1 2", 2, {2, 2, 0}},
      // Whole characters: "一" and "丁" share their first two bytes.
      {"一", "丁", 3, {0, 3, 3}},
      {"歌", "歌歌", 0, {0, 0, 3}},
      {"歌", "歌歌", 6, {3, 0, 3}},
      {"", "1", 1, {0, 0, 1}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(locate_change(c.before, c.after, c.hint), c.change) << c.before << " -> " << c.after << " @" << c.hint;
}

TEST(text_offset, lines_and_code_point_columns) {
  const std::string text = "1 2\n歌 3\n";
  EXPECT_EQ(text_offset(text, at(1, 2)), 2u);
  EXPECT_EQ(text_offset(text, at(2, 2)), 8u);  // after "歌 " (three bytes and a blank)
  EXPECT_EQ(text_offset(text, at(2, 3)), 9u);  // the line's end
  EXPECT_EQ(text_offset(text, at(2, 4)), std::nullopt);
  EXPECT_EQ(text_offset(text, at(3, 0)), 10u);
  EXPECT_EQ(text_offset(text, at(4, 0)), std::nullopt);
  for (std::size_t offset : {0u, 2u, 4u, 7u, 8u, 10u}) {
    const LinePosition p = text_position(text, offset);
    EXPECT_EQ(text_offset(text, p), offset) << offset;
  }
}

// A note of the page shown is found again in the text as typed since: moved by the text
// before it, gone when the typing touched its head.
TEST(edit_trail, carries_a_note_of_the_shown_page_to_the_text_now) {
  const std::string shown = "1 2 3 4 | 5 6 7 1";
  const Parsed page = parse(shown);
  EditTrail trail;
  trail.update(shown);
  trail.show(trail.revision(), shown);
  EXPECT_FALSE(trail.stale());
  EXPECT_TRUE(same(trail.now(*page.notes[7]), at(1, 16)));

  struct Case {
    const char* typed;     // the text now
    int note;              // the note of the shown page
    const char* meant;     // its head in the text now, "" for gone
  };
  const Case cases[] = {
      {"5 1 2 3 4 | 5 6 7 1", 7, "1"},   // the last "1", two places on
      {"5 1 2 3 4 | 5 6 7 1", 0, "1"},   // the first one, pushed by the typing before it
      {"5 1 2 3 4 | 5 6 7 1", 1, "2"},
      {"1 2 3 6 | 5 6 7 1", 3, ""},      // typed over
      {"1 2 3 6 | 5 6 7 1", 4, "5"},
      {"1 2 3 | 5 6 7 1", 3, ""},        // deleted
      {"1 2 3 | 5 6 7 1", 7, "1"},
      {"#1 2 3 4 | 5 6 7 1", 0, "#1"},  // a mark typed onto its head
      {"1' 2 3 4 | 5 6 7 1", 0, "1"},    // and after it
      {"1 2 3 4 | 5 6 7 1 2", 7, "1"},
      {"1 1 |\n1 2 3 4 | 5 6 7 1", 7, "1"},  // a line typed above: the note is on line 2 now
      {"1 1 |\n1 2 3 4 | 5 6 7 1", 0, "1"},
  };
  for (const Case& c : cases) {
    EditTrail t;
    t.update(shown);
    t.show(t.revision(), shown);
    t.update(c.typed);
    EXPECT_TRUE(t.stale());
    const Parsed now = parse(c.typed);
    EXPECT_EQ(head_at(now, t.now(*page.notes[std::size_t(c.note)])), c.meant) << c.typed << " note " << c.note;
  }
}

// A page of a text between the one shown and the one now lands: the selection goes to its
// note there, and the cursor of the text now is found in it too.
TEST(edit_trail, maps_to_a_text_between_the_shown_one_and_now) {
  const std::string shown = "1 2 3";
  const std::string landed = "5 1 2 3";
  const std::string now_text = "5 1 6 2 3";
  const Parsed page = parse(shown);
  EditTrail trail;
  trail.update(shown);
  trail.show(trail.revision(), shown);
  trail.update(landed, at(1, 2));
  const std::uint64_t landed_revision = trail.revision();
  trail.update(now_text, at(1, 6));

  EXPECT_EQ(head_at(parse(landed), trail.carry(*page.notes[1], landed_revision, landed)), "2");
  EXPECT_EQ(head_at(parse(now_text), trail.now(*page.notes[1])), "2");
  // The cursor after the "6" typed last is not in the landed text; before the "2" it is.
  EXPECT_FALSE(trail.back(at(1, 5), landed_revision, landed));
  EXPECT_TRUE(same(trail.back(at(1, 6), landed_revision, landed), at(1, 4)));
  EXPECT_TRUE(same(trail.back(at(1, 6), trail.shown_revision(), shown), at(1, 2)));

  // Once that page is shown, its notes map on from there.
  const Parsed landed_page = parse(landed);
  trail.show(landed_revision, landed);
  EXPECT_TRUE(trail.stale());
  EXPECT_EQ(head_at(parse(now_text), trail.now(*landed_page.notes[0])), "5");
  EXPECT_FALSE(trail.carry(*landed_page.notes[0], landed_revision - 1, shown)) << "no way back before the page shown";
  trail.show(trail.revision(), now_text);
  EXPECT_FALSE(trail.stale());
}

TEST(edit_trail, nothing_carries_over_to_another_document) {
  const std::string shown = "1 2 3";
  const Parsed page = parse(shown);
  EditTrail trail;
  trail.update(shown);
  trail.show(trail.revision(), shown);
  trail.reset(shown);  // the same text in another tab is another score
  EXPECT_TRUE(trail.stale());
  EXPECT_FALSE(trail.now(*page.notes[0]));
  EXPECT_FALSE(trail.back(at(1, 0), trail.shown_revision(), shown));
  trail.show(trail.revision(), shown);
  EXPECT_TRUE(same(trail.now(*parse(shown).notes[2]), at(1, 4)));
}
