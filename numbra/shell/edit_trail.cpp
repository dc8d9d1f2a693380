/*
 * Keeps a byte-level record of the editor's edits so that places on the rendered page can be
 * mapped into later text, and cursor places mapped back to it. update turns each new text into one
 * TextChange against the previous text with locate_change and stores it under a fresh revision.
 * show drops the changes the rendered page already contains. carry replays the remaining changes
 * forward over a note's head span, and back undoes them in reverse over a single point. Offsets
 * are UTF-8 bytes while LinePosition columns count code points; text_offset and text_position
 * convert between them, and every cut is moved back off continuation bytes.
 */
#include "numbra/shell/edit_trail.h"

#include <algorithm>
#include <cstring>

#include "numbra/shell/refresh.h"

namespace numbra::shell {

namespace {

// A UTF-8 continuation byte has the bit pattern 10xxxxxx.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte after `count` code points from `from`, or none when the text ends first.
std::optional<std::size_t> advance_points(std::string_view text, std::size_t from, std::size_t count) {
  std::size_t at = from;
  for (std::size_t k = 0; k < count; ++k) {
    // Stopping at a newline means a column past its line's end gives none, instead of running into
    // the next line.
    if (at >= text.size() || text[at] == '\n') return std::nullopt;
    ++at;
    while (at < text.size() && continuation(text[at])) ++at;
  }
  return at;
}

// A span [at, at + length) of the older text in the newer one; none when the change
// touches it (typing inside it counts: the note it held is another one now).
std::optional<std::size_t> span_forward(std::size_t at, std::size_t length, const TextChange& c) {
  // With the change {start 5, removed 2, added 3}, a span at 1 of length 3 ends at 4 ≤ 5 and stays
  // at 1. A span at 9 moves to 9 - 2 + 3 = 10. A span at 4 of length 2 overlaps the change and is
  // lost.
  if (at + length <= c.start) return at;
  if (at >= c.start + c.removed) return at - c.removed + c.added;
  return std::nullopt;
}

// A point of the newer text in the older one; none inside the added text.
std::optional<std::size_t> point_backward(std::size_t at, const TextChange& c) {
  // A point exactly at start maps unchanged; a point at the end of the added text maps to start +
  // removed.
  if (at <= c.start) return at;
  if (at >= c.start + c.added) return at - c.added + c.removed;
  return std::nullopt;
}

}  // namespace

TextChange locate_change(std::string_view before, std::string_view after, std::size_t hint) {
  const std::size_t m = before.size(), n = after.size(), shorter = std::min(m, n);
  // p is the length of the common prefix, pulled back while it would split a character in either
  // text; s, below, is the common suffix, trimmed the same way.
  std::size_t p = static_cast<std::size_t>(std::mismatch(before.begin(), before.begin() + shorter, after.begin()).first -
                                           before.begin());
  while (p > 0 && ((p < m && continuation(before[p])) || (p < n && continuation(after[p])))) --p;
  std::size_t s = 0;
  while (s < shorter && before[m - 1 - s] == after[n - 1 - s]) ++s;
  while (s > 0 && continuation(before[m - s])) --s;
  // Example: before "ab", after "abb" gives p = 2 and s = 1, so p + s exceeds shorter = 2. A hint
  // of 3 gives k = 3 - 1 = 2 and the change {2, 0, 1}; a hint of 2 gives {1, 0, 1}.
  if (p + s <= shorter) return {p, m - p - s, n - p - s};
  // The common start and end overlap: bytes were only added or only removed, somewhere in
  // [lo, hi]; the hint picks the place.
  const std::size_t lo = shorter - s, hi = p;
  const std::size_t added = n - shorter, removed = m - shorter;
  // The hint marks where the change ends in after, so subtracting added gives where it starts.
  std::size_t k = hint > added ? hint - added : 0;
  k = std::clamp(k, lo, hi);
  while (k > lo && ((k < m && continuation(before[k])) || (k < n && continuation(after[k])))) --k;
  return {k, removed, added};
}

std::optional<std::size_t> text_offset(std::string_view text, LinePosition at) {
  // A line below 1 or a negative column has no offset; a line past the last newline gives none as
  // well.
  if (at.line < 1 || at.column < 0) return std::nullopt;
  std::size_t start = 0;
  for (int line = 1; line < at.line; ++line) {
    const void* nl = std::memchr(text.data() + start, '\n', text.size() - start);
    if (!nl) return std::nullopt;
    start = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
  }
  return advance_points(text, start, static_cast<std::size_t>(at.column));
}

LinePosition text_position(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  LinePosition at{1, 0};
  std::size_t start = 0;
  for (;;) {
    const void* nl = std::memchr(text.data() + start, '\n', offset - start);
    if (!nl) break;
    start = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
    ++at.line;
  }
  for (std::size_t k = start; k < offset; ++k)
    if (!continuation(text[k])) ++at.column;
  return at;
}

void EditTrail::update(std::string_view text, std::optional<LinePosition> hint) {
  if (text == text_) return;
  std::size_t end = text.size();
  // Without a hint, or with one past its line's end, the change is placed as near the text's end
  // as the texts allow.
  if (hint)
    if (const std::optional<std::size_t> at = text_offset(text, *hint)) end = *at;
  changes_.emplace_back(++revision_, locate_change(text_, text, end));
  text_.assign(text);
}

void EditTrail::reset(std::string_view text) {
  // A reset records no change but takes a revision for barrier_. carry then refuses to map a page
  // shown before the reset onto any later revision, and back refuses every revision older than the
  // reset.
  barrier_ = ++revision_;
  text_.assign(text);
}

void EditTrail::show(std::uint64_t revision, std::string body) {
  shown_ = revision;
  shown_text_ = std::move(body);
  // Changes up to the shown revision are already in body, so they are dropped. Those made later
  // stay for carry and back.
  std::erase_if(changes_, [revision](const auto& c) { return c.first <= revision; });
}

std::optional<LinePosition> EditTrail::carry(const Note& note, std::uint64_t revision, std::string_view text) const {
  if (revision < shown_ || (shown_ < barrier_ && barrier_ <= revision)) return std::nullopt;
  if (!note.src_line || !note.src_col || !note.src_head_len) return std::nullopt;
  // src_col is 1-based, while text_offset takes a 0-based column.
  const std::optional<std::size_t> start = text_offset(shown_text_, {*note.src_line, *note.src_col - 1});
  if (!start) return std::nullopt;
  const std::optional<std::size_t> end =
      advance_points(shown_text_, *start, static_cast<std::size_t>(std::max(0, *note.src_head_len)));
  std::optional<std::size_t> at = start;
  // A head running past its line's end gets length 0, so only its start has to survive the
  // changes.
  const std::size_t length = end ? *end - *start : 0;
  for (const auto& [made, change] : changes_) {
    // changes_ is in revision order, so the loop stops at the first change made after the target
    // revision.
    if (made > revision) break;
    at = span_forward(*at, length, change);
    if (!at) return std::nullopt;
  }
  return text_position(text, *at);
}

std::optional<LinePosition> EditTrail::back(LinePosition at, std::uint64_t revision, std::string_view text) const {
  if (revision < shown_ || revision < barrier_) return std::nullopt;
  std::optional<std::size_t> point = text_offset(text_, at);
  if (!point) return std::nullopt;
  // Undoes, newest first, only the changes made after revision, starting from a point of the
  // current text_.
  for (auto c = changes_.rbegin(); c != changes_.rend() && c->first > revision; ++c) {
    point = point_backward(*point, c->second);
    if (!point) return std::nullopt;
  }
  return text_position(text, *point);
}

const NoteHit* hit_at_head(const std::vector<NoteHit>& hits, LinePosition at) {
  for (const NoteHit& h : hits) {
    const Note* n = h.note;
    if (!n || n->src_line != at.line || !n->src_col || !n->src_head_len) continue;
    const int start = *n->src_col - 1;
    // A head length below 1 still covers its first column.
    if (start <= at.column && at.column < start + std::max(1, *n->src_head_len)) return &h;
  }
  return nullptr;
}

bool catch_up_for_edit(const EditTrail& trail, const Note* picked, const std::function<void()>& refresh_now,
                       const std::function<bool()>& still_picked) {
  // Nothing to do when the page is current. A picked note that the typing already removed fails
  // before any refresh; otherwise the page is refreshed and the caller says whether the pick
  // survived it.
  if (!trail.stale()) return true;
  if (picked && !trail.now(*picked)) return false;
  refresh_now();
  return !picked || still_picked();
}

std::optional<app::SelectionKey> carried_key(const EditTrail& trail, const Note& picked,
                                             const std::vector<NoteHit>& hits, std::uint64_t revision,
                                             std::string_view text) {
  const std::optional<LinePosition> at = trail.carry(picked, revision, text);
  // The head is looked up in the newer page's hits at its carried place; a head that was touched
  // gives no key.
  const NoteHit* hit = at ? hit_at_head(hits, *at) : nullptr;
  return hit ? selection_key_of(hit->note) : std::nullopt;
}

}  // namespace numbra::shell
