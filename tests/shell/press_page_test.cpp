#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "numbra/app/preview.h"
#include "numbra/shell/press_page.h"
#include "numbra/shell/refresh.h"

using namespace numbra;
using namespace numbra::shell;
using namespace std::chrono_literals;

namespace {

// A body's notes laid out in a row, 20 page pixels apart (each 10 wide, 10 high).
struct Drawn {
  std::shared_ptr<const ParsedScore> score;
  std::vector<NoteHit> hits;
};

Drawn page_of(std::string_view body) {
  Drawn p;
  p.score = app::parse_score_body(body).parsed;
  double x = 0;
  for (const ScoreLine& line : p.score->lines)
    for (const Measure& m : line)
      for (const auto& n : m.notes) {
        p.hits.push_back(NoteHit{&*n, {x, 0, x + 10, 10}, x + 5, 5, 1});
        x += 20;
      }
  return p;
}

std::string head(const NoteHit* h) { return h ? h->note->num : ""; }

// The page of `before` on screen, `after` typed since; the refresh of `after` has landed.
struct Swap {
  Drawn old_page, new_page;
  EditTrail trail;
  PressPage press;
  PressPage::Clock::time_point now{};

  Swap(std::string_view before, std::string_view after, PagePlace place = {}) {
    old_page = page_of(before);
    new_page = page_of(after);
    trail.reset(before);
    trail.show(trail.revision(), std::string(before));
    trail.update(after);
    press.set_clock([this] { return now; });
    press.replaced(old_page.hits, old_page.score, place, trail, trail.revision(), std::string(after));
  }
  PressPick at(double x, double y = 5) { return press.pick(x, y, new_page.hits); }
};

}  // namespace

// Typing "5 " before "1 2 3 4": the press on the "2" as it was drawn selects that "2" on the
// new page, where a "1" now stands under the pointer.
TEST(PressPage, a_press_on_the_page_before_picks_the_same_note_of_the_new_page) {
  Swap s("1 2 3 4 | 5 6 7 1 |", "5 1 2 3 4 | 5 6 7 1 |");
  EXPECT_EQ(head(shell::find_hit_at(s.new_page.hits, 1, 25, 5)), "1") << "what lies under the pointer now";
  const PressPick pick = s.at(25);
  ASSERT_TRUE(pick.hit);
  EXPECT_EQ(selection_key_of(pick.hit->note), (app::SelectionKey{1, 2}));
  EXPECT_FALSE(pick.gone);
  EXPECT_EQ(head(s.at(145).hit), "1") << "the last note, carried";
  // Away from every note: nothing.
  EXPECT_FALSE(s.at(25, 400).hit);
  EXPECT_FALSE(s.at(25, 400).gone);
}

TEST(PressPage, the_page_before_holds_until_its_successor_has_been_seen_for_a_while) {
  Swap s("1 2 3 4", "5 1 2 3 4");
  s.now = PressPage::Clock::time_point{} + 10s;
  EXPECT_TRUE(s.press.holds()) << "the new page is not painted yet";
  s.now += 400ms;
  EXPECT_TRUE(s.press.holds()) << "however long it takes";
  s.press.painted();
  for (const auto after : {0ms, 60ms, 149ms}) {
    const auto painted = s.now;
    s.now += after;
    EXPECT_TRUE(s.press.holds()) << after.count() << " ms after the paint";
    s.now = painted;
  }
  s.now += 100ms;
  s.press.painted();  // a later paint of the same page does not extend the time
  s.now += 50ms;
  EXPECT_FALSE(s.press.holds());
  s.press.forget();
  EXPECT_FALSE(s.at(25).hit);
}

TEST(PressPage, a_note_typed_over_since_is_gone_and_a_page_without_notes_holds_nothing) {
  Swap s("1 2 3 4", "1 6 3 4");
  EXPECT_TRUE(s.at(25).gone);
  EXPECT_FALSE(s.at(25).hit);
  EXPECT_EQ(head(s.at(45).hit), "3");

  PressPage empty;
  empty.replaced({}, nullptr, {}, EditTrail{}, 0, "");
  EXPECT_FALSE(empty.holds());

  // Another document loaded since the page shown: nothing of that page carries.
  Drawn old_page = page_of("1 2 3 4");
  EditTrail trail;
  trail.reset("1 2 3 4");
  trail.show(trail.revision(), "1 2 3 4");
  trail.reset("1 2 3 4");
  PressPage other;
  other.replaced(old_page.hits, old_page.score, {}, trail, trail.revision(), "1 2 3 4");
  EXPECT_FALSE(other.holds());
}

// The page sat scaled and scrolled in the widget: a widget point maps back through that.
TEST(PressPage, a_press_is_placed_as_the_page_before_sat) {
  Swap s("1 2 3 4", "5 1 2 3 4", PagePlace{100, -40, 2, 1});
  EXPECT_EQ(head(s.at(100 + 2 * 45, -40 + 2 * 5).hit), "3");
  EXPECT_EQ(head(s.at(100 + 2 * 5, -40 + 2 * 5).hit), "1");
  Swap other_page("1 2 3 4", "5 1 2 3 4", PagePlace{0, 0, 1, 2});
  EXPECT_FALSE(other_page.at(25).hit) << "the notes are all on page 1";
}
