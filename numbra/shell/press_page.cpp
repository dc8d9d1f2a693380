/*
 * Holds the page shown before a refresh so that a press landing just after the swap is resolved on
 * it. replaced stores that page, painted stamps the first paint, and holds keeps the old page in
 * use until PRESS_GRACE has passed. pick then carries the pressed note through the edit trail onto
 * the new hits.
 */
#include "numbra/shell/press_page.h"

#include <utility>

#include "numbra/shell/refresh.h"

namespace numbra::shell {

void PressPage::replaced(std::vector<NoteHit> hits, std::shared_ptr<const void> keep, PagePlace place,
                         EditTrail trail, std::uint64_t revision, std::string text) {
  painted_.reset();
  // Nothing is stored for a page without hits, a non-positive scale (pick divides by it), or a
  // trail that does not follow the shown text.
  if (hits.empty() || place.scale <= 0 || !trail.follows_shown()) {
    before_.reset();
    return;
  }
  before_ = Before{std::move(hits), std::move(keep), place, std::move(trail), revision, std::move(text)};
}

void PressPage::painted() {
  if (before_ && !painted_) painted_ = now();
}

std::shared_ptr<const void> PressPage::take() {
  std::shared_ptr<const void> gone;
  if (before_) gone = std::make_shared<const Before>(std::move(*before_));
  forget();
  return gone;
}

void PressPage::forget() {
  before_.reset();
  painted_.reset();
}

bool PressPage::holds() const {
  if (!before_) return false;
  // With a paint at t, a press at t + 100 ms still holds; a press at t + 150 ms does not.
  return !painted_ || now() - *painted_ < PRESS_GRACE;
}

PressPick PressPage::pick(double x, double y, const std::vector<NoteHit>& hits_now) const {
  if (!before_) return {};
  const PagePlace& at = before_->place;
  const NoteHit* old = find_hit_at(before_->hits, at.page, (x - at.left) / at.scale, (y - at.top) / at.scale);
  if (!old || !old->note) return {};
  const std::optional<app::SelectionKey> key =
      carried_key(before_->trail, *old->note, hits_now, before_->revision, before_->text);
  const NoteHit* hit = key ? hit_for_key(hits_now, key) : nullptr;
  // gone means the old note was found but has no counterpart now.
  return {hit, hit == nullptr};
}

}  // namespace numbra::shell
