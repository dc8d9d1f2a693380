#pragma once
// The page a press is aimed at. A refresh swaps the page under the pointer: a press that
// comes before the new page is painted, or within PRESS_GRACE after (no one aims at a page
// they have not seen yet), is resolved on the page shown before, and the note found there
// is carried through the typing between the two texts to the same note of the new page.
// Toolkit-free; each window says where its page sat, when the new one is painted, and asks
// here when a press comes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "numbra/engrave/renderer.h"
#include "numbra/shell/edit_trail.h"

namespace numbra::shell {

inline constexpr std::chrono::milliseconds PRESS_GRACE{150};

// Where a page sat in the preview widget: the widget's point (x, y) showed page pixel
// ((x - left) / scale, (y - top) / scale) of page `page` (1-based).
struct PagePlace {
  double left = 0, top = 0, scale = 1;
  int page = 1;
};

// A press resolved on the page before.
struct PressPick {
  const NoteHit* hit = nullptr;  // the same note on the page now; none for a miss or a gone note
  bool gone = false;             // the press was on a note that the typing since removed
};

class PressPage {
 public:
  using Clock = std::chrono::steady_clock;

  // The page on screen gives way to a render of the text `revision` (`text`): its hits, what
  // they point into, where it sat, and the trail as it stands before the new page is shown.
  // A page without notes, or of another document, leaves nothing to aim at.
  void replaced(std::vector<NoteHit> hits, std::shared_ptr<const void> keep, PagePlace place, EditTrail trail,
                std::uint64_t revision, std::string text);
  // The new page reached the screen; only the first paint after a swap counts.
  void painted();
  // Nothing of the page before counts any more (another document, a page without notes).
  void forget();
  // What the page before holds (its hits and what they point into), handed over for the
  // caller to free where that costs nothing; the page before counts no more.
  std::shared_ptr<const void> take();

  // Whether a press now is resolved on the page before.
  bool holds() const;
  // The press at the widget's point (x, y) on the page before, carried onto `hits_now`.
  PressPick pick(double x, double y, const std::vector<NoteHit>& hits_now) const;

  // The clock the times are taken from (a test's own).
  void set_clock(std::function<Clock::time_point()> clock) { clock_ = std::move(clock); }

 private:
  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }

  struct Before {
    std::vector<NoteHit> hits;
    std::shared_ptr<const void> keep;
    PagePlace place;
    EditTrail trail;
    std::uint64_t revision = 0;
    std::string text;
  };
  std::optional<Before> before_;
  std::optional<Clock::time_point> painted_;
  std::function<Clock::time_point()> clock_;
};

}  // namespace numbra::shell
