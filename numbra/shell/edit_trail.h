#pragma once
// The editor text's changes since the page the preview shows was rendered. The page lags
// behind the text while the debounce runs and while the worker draws, yet a click names a
// note of that page and a selection was made on the text of its time: the trail carries
// such a note, by where its head stands, through the changes since to the same note of a
// newer text, or says that the typing removed it. Neither an ordinal nor a column of an
// older text is ever applied to a newer one. Toolkit-free; one per window.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "numbra/app/documents.h"
#include "numbra/engrave/renderer.h"
#include "numbra/score/model.h"
#include "numbra/shell/measure_ops.h"

namespace numbra::shell {

// Shown when the note the user picked was deleted or rewritten by typing since.
inline constexpr std::string_view NOTE_GONE = "这个音符已被删改，请重新点选";

// `removed` bytes of UTF-8 text at byte `start` became `added` bytes.
struct TextChange {
  std::size_t start = 0;
  std::size_t removed = 0;
  std::size_t added = 0;

  bool operator==(const TextChange&) const = default;
};

// The one change that turns `before` into `after`: what lies between their common start
// and their common end, on character boundaries. Where a repeat leaves the place open
// (typing "1 " before "1 2"), the change ends as near `hint` (a byte of `after`) as the
// texts allow.
TextChange locate_change(std::string_view before, std::string_view after, std::size_t hint);

// The byte of a 1-based line and 0-based code-point column; none past the line's end.
std::optional<std::size_t> text_offset(std::string_view text, LinePosition at);
// The line and column of a byte.
LinePosition text_position(std::string_view text, std::size_t offset);

class EditTrail {
 public:
  // The text as the editor holds it now: a difference from the text last seen is recorded
  // as one change, placed by `hint` (where the editor's cursor or its change report ends).
  void update(std::string_view text, std::optional<LinePosition> hint = std::nullopt);
  // Another document: nothing of the text before carries over.
  void reset(std::string_view text);
  // Each recorded change raises it by one.
  std::uint64_t revision() const { return revision_; }
  const std::string& text() const { return text_; }

  // A render of the text at `revision`, whose body is `body`, is shown now.
  void show(std::uint64_t revision, std::string body);
  std::uint64_t shown_revision() const { return shown_; }
  const std::string& shown_text() const { return shown_text_; }
  // The text changed since the page shown.
  bool stale() const { return shown_ != revision_; }
  // The text grew from the page shown by editing: no other document was loaded since.
  bool follows_shown() const { return barrier_ <= shown_; }

  // Where the head of a note of the shown page stands in the text of `revision` (shown
  // or newer; its text `text`): the line and column of its first character, or none when a
  // change since touched the head (a note typed over, or deleted).
  std::optional<LinePosition> carry(const Note& note, std::uint64_t revision, std::string_view text) const;
  std::optional<LinePosition> now(const Note& note) const { return carry(note, revision_, text_); }
  // Where a point of the text now (the editor cursor) stands in the text of `revision`
  // (shown or newer; its text `text`); none inside text typed since.
  std::optional<LinePosition> back(LinePosition at, std::uint64_t revision, std::string_view text) const;

 private:
  std::string text_;
  std::uint64_t revision_ = 0;
  std::string shown_text_;
  std::uint64_t shown_ = 0;
  // The revision a reset made: nothing before it maps to it or after.
  std::uint64_t barrier_ = 0;
  // The changes after the page shown, each with the revision it made.
  std::vector<std::pair<std::uint64_t, TextChange>> changes_;
};

// The hit whose note's head holds the position (1-based line, 0-based column).
const NoteHit* hit_at_head(const std::vector<NoteHit>& hits, LinePosition at);

// Before an edit made while the page shown is older than the text: refreshes at once, so the
// edit's positions are the text's. False (nothing to edit) where the note picked on the old
// page (none for a selection that follows the cursor) was removed by the typing, before or
// by the refresh.
bool catch_up_for_edit(const EditTrail& trail, const Note* picked, const std::function<void()>& refresh_now,
                       const std::function<bool()>& still_picked);

// The key, on a newer page (`hits` of the text of `revision`), of a note picked on the page
// shown: the same note carried through the typing since; none when the typing removed it.
std::optional<app::SelectionKey> carried_key(const EditTrail& trail, const Note& picked,
                                             const std::vector<NoteHit>& hits, std::uint64_t revision,
                                             std::string_view text);

}  // namespace numbra::shell
