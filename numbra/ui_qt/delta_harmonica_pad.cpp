/*
 * Turns the keys Z X C V B N M and comma into a harmonica-like pad. Each key sounds one entry of
 * DELTA_PAD_NOTES through a PadTonePlayer, and mouse buttons pressed over the pad shift the pitch:
 * left one octave down, right one octave up, middle a semitone up where the degree has one.
 * handle_app_key and handle_app_mouse keep the shift flags and the set of held keys. Each change
 * sounds the held notes again and schedules one deferred repaint of the holes and the readout. The
 * pad can also float: dragging its handle asks to float or dock it, its position stays inside the
 * parent or an anchor, and position ratios let a place be stored and restored.
 */
#include "numbra/ui_qt/delta_harmonica_pad.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QContextMenuEvent>
#include <QCursor>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QSlider>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "numbra/ui_qt/guard.h"
#include "numbra/ui_qt/text_columns.h"

namespace numbra::ui_qt {

namespace {

constexpr const char* HANDLE_DOCKED = "三角洲键位 · 拖动可浮起";
constexpr const char* HANDLE_FLOATING = "三角洲键位 · 拖动定位（双击钉回）";

QLabel* named_label(const QString& text, const char* name) {
  auto* label = new QLabel(text);
  label->setObjectName(QString::fromLatin1(name));
  return label;
}

// The focus is where typing goes: the pad must leave such keys alone.
bool focus_in_text_input() {
  // The focus chain is walked upwards, so a widget nested inside a listed editor also counts.
  // Class names are compared without their namespace: "numbra::ui_qt::ScoreEditor" is cut after
  // its last colon to "ScoreEditor". The inherits test catches subclasses of the two text editors
  // whatever their names.
  static const char* const names[] = {"QLineEdit",      "QTextEdit", "QPlainTextEdit", "QSpinBox",
                                      "QDoubleSpinBox", "QComboBox", "ScoreEditor"};
  for (QWidget* w = QApplication::focusWidget(); w; w = w->parentWidget()) {
    QString cls = QString::fromLatin1(w->metaObject()->className());
    cls = cls.mid(cls.lastIndexOf(QLatin1Char(':')) + 1);
    for (const char* n : names)
      if (cls == QLatin1String(n)) return true;
    if (w->inherits("QPlainTextEdit") || w->inherits("QLineEdit")) return true;
  }
  return false;
}

// Printable text comes first and is lowered, so Shift+Z gives "z"; comma is matched before
// anything else. When the text is empty or holds a control character, the key code still gives the
// letter. Any other key gives an empty string, which find_note_by_key rejects.
std::string key_text_of(const QKeyEvent& e) {
  const QString text = e.text();
  if (text == QStringLiteral(",")) return ",";
  if (!text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) { return c.isPrint(); }))
    return text.toLower().toStdString();
  switch (e.key()) {
    case Qt::Key_Comma: return ",";
    case Qt::Key_Z: return "z";
    case Qt::Key_X: return "x";
    case Qt::Key_C: return "c";
    case Qt::Key_V: return "v";
    case Qt::Key_B: return "b";
    case Qt::Key_N: return "n";
    case Qt::Key_M: return "m";
    default: return {};
  }
}

}  // namespace

// Degrees 3 and 7 have no black key above them, so the chromatic shift never raises them; every
// other degree number is raised by it.
bool has_black_key(int degree_num) { return degree_num != 3 && degree_num != 7; }

// The shifts add up. Flat and sharp together cancel to 0. With chromatic, degree 1 goes from 0 to
// +1 while degree 3 stays at 0. Flat plus chromatic on degree 5 gives -11.
int pitch_offset_for(const DeltaPadNote& note, bool flat, bool sharp, bool chromatic) {
  int offset = 0;
  if (flat) offset -= 12;
  if (sharp) offset += 12;
  if (chromatic && has_black_key(note.degree_num)) offset += 1;
  return offset;
}

// The marks follow the shifted octave: one combining dot above per octave up, one dot below per
// octave down. Degree 5 at octave 0 with sharp and chromatic gives "#5" with one dot above.
std::string label_for_note(const DeltaPadNote& note, bool flat, bool sharp, bool chromatic) {
  int octave = note.octave + (flat ? -1 : 0) + (sharp ? 1 : 0);
  std::string text = chromatic && has_black_key(note.degree_num) ? "#" : "";
  text += std::to_string(note.degree_num);
  for (; octave > 0; --octave) text += "\u0307";
  for (; octave < 0; ++octave) text += "\u0323";
  return text;
}

// The match ignores case and returns a pointer into the static table, or null for an empty or
// unknown key.
const DeltaPadNote* find_note_by_key(std::string_view key) {
  if (key.empty()) return nullptr;
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const DeltaPadNote& n : DELTA_PAD_NOTES)
    if (n.key == lower) return &n;
  return nullptr;
}

// ---- hole ----------------------------------------------------------------------------------

DeltaHoleWidget::DeltaHoleWidget(const DeltaPadNote& note, QWidget* parent) : QFrame(parent) {
  setObjectName("DeltaHole");
  setProperty("active", false);
  setProperty("accidental", "natural");
  setCursor(Qt::ArrowCursor);
  // Holes ignore the mouse, so clicks fall through to the pad; notes are played only from the
  // keyboard.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(3, 8, 3, 8);
  column->setSpacing(4);
  column->setAlignment(Qt::AlignCenter);
  // Comma is shown as it is; letters are shown in upper case on the key cap.
  const QString cap = note.key == "," ? QStringLiteral(",") : qs(note.key).toUpper();
  for (QLabel* l : {named_label(cap, "DeltaHoleKbd"), named_label(qs(note.degree), "DeltaHoleSolfege"),
                    named_label(qs(note.name), "DeltaHolePitch")}) {
    l->setAlignment(Qt::AlignCenter);
    column->addWidget(l, 0, Qt::AlignHCenter);
  }
}

// The style sheet reads these dynamic properties only when the widget is polished, so unpolish and
// polish make a change visible. An inactive hole always reads natural.
void DeltaHoleWidget::set_active(bool on, const QString& accidental) {
  setProperty("active", on);
  setProperty("accidental", on ? accidental : QStringLiteral("natural"));
  style()->unpolish(this);
  style()->polish(this);
  update();
}

// ---- pad -----------------------------------------------------------------------------------

DeltaHarmonicaPad::DeltaHarmonicaPad(QWidget* parent, std::optional<audio::PadEnvironment> env)
    : QFrame(parent),
      _mixer(env ? std::make_unique<audio::PadTonePlayer>(std::move(*env)) : std::make_unique<audio::PadTonePlayer>()) {
  setObjectName("DeltaHarmonicaPad");
  setProperty("floatMode", false);
  // With click focus only, tab navigation never lands on the pad.
  setFocusPolicy(Qt::ClickFocus);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  setMinimumHeight(MIN_HEIGHT);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(8, 6, 8, 8);
  column->setSpacing(6);

  _handle = named_label(QString::fromUtf8(HANDLE_DOCKED), "DeltaPadHandle");
  _handle->setAlignment(Qt::AlignCenter);
  _handle->setCursor(Qt::SizeAllCursor);
  _handle->setFixedHeight(18);
  // The handle's mouse events reach eventFilter, which passes them to handle_event for dragging
  // and docking.
  _handle->installEventFilter(this);
  column->addWidget(_handle);

  auto* status = new QHBoxLayout;
  status->setSpacing(8);
  auto card = [](const char* title, QWidget* value) {
    auto* frame = new QFrame;
    frame->setObjectName("DeltaPadStatusCard");
    auto* box = new QVBoxLayout(frame);
    box->setContentsMargins(8, 4, 8, 4);
    box->setSpacing(0);
    box->addWidget(named_label(QString::fromUtf8(title), "DeltaPadStatusTip"));
    box->addWidget(value);
    return frame;
  };
  _mode_label = named_label(QStringLiteral("自然音"), "DeltaPadMode");
  _mode_label->setProperty("mode", "natural");
  _note_label = named_label(QStringLiteral("—"), "DeltaPadNote");
  _volume = new QSlider(Qt::Horizontal);
  _volume->setObjectName("DeltaPadVolume");
  _volume->setRange(0, 100);
  _volume->setValue(70);
  status->addWidget(card("当前调性", _mode_label), 1);
  status->addWidget(card("正在演奏", _note_label), 1);
  status->addWidget(card("音量", _volume), 1);
  column->addLayout(status);

  _body = new QFrame;
  _body->setObjectName("DeltaHarmonicaBody");
  _body->setProperty("mode", "natural");
  auto* holes = new QHBoxLayout(_body);
  holes->setContentsMargins(12, 10, 12, 10);
  holes->setSpacing(4);
  for (const DeltaPadNote& n : DELTA_PAD_NOTES) {
    auto* hole = new DeltaHoleWidget(n);
    // Holes are indexed by key text, which is how hole() and refresh_view find them.
    _holes[std::string(n.key)] = hole;
    holes->addWidget(hole, 1);
  }
  column->addWidget(_body);

  auto* mods = new QHBoxLayout;
  mods->setSpacing(6);
  const char* const rows[3][3] = {{"左键", "降调", "整体低八度，可与半音同按"},
                                  {"中键", "半音", "黑键；3 / 7 无半音"},
                                  {"右键", "升调", "整体高八度，可与半音同按"}};
  for (const auto& row : rows) {
    auto* frame = new QFrame;
    frame->setObjectName("DeltaPadModCard");
    frame->setProperty("kind", QString::fromUtf8(row[1]));
    auto* box = new QVBoxLayout(frame);
    box->setContentsMargins(8, 6, 8, 6);
    box->setSpacing(2);
    box->addWidget(named_label(QString::fromUtf8(row[0]), "DeltaPadModKbd"));
    box->addWidget(named_label(QString::fromUtf8(row[1]), "DeltaPadModTitle"));
    QLabel* hint = named_label(QString::fromUtf8(row[2]), "DeltaPadModHint");
    hint->setWordWrap(true);
    box->addWidget(hint);
    mods->addWidget(frame, 1);
  }
  column->addLayout(mods);

  QLabel* hint = named_label(QStringLiteral("音孔不可点 · 焦点不在输入框时按 Z X C V B N M , 试吹"), "DeltaPadHint");
  hint->setWordWrap(true);
  column->addWidget(hint);

  // The player starts at 0.7 to match the slider's 70. Later slider moves set the player and emit
  // volumeChanged as a fraction from 0 to 1.
  _mixer->set_volume(0.7);
  connect(_volume, &QSlider::valueChanged, this, guarded([this](int v) {
            _mixer->set_volume(v / 100.0);
            Q_EMIT volumeChanged(v / 100.0);
          }));
}

DeltaHarmonicaPad::~DeltaHarmonicaPad() {
  // Takes off the filter that set_clamp_anchor put on the current anchor.
  if (_anchor) _anchor->removeEventFilter(this);
}

DeltaHoleWidget* DeltaHarmonicaPad::hole(std::string_view key) const {
  const auto it = _holes.find(key);
  // Returns null for a key that is not in the table.
  return it == _holes.end() ? nullptr : it->second;
}

void DeltaHarmonicaPad::set_volume(double value) {
  // The value is clamped to 0..1 and rounded to a whole percent, so 0.456 becomes 46 and the
  // player gets 0.46.
  const int percent = static_cast<int>(std::nearbyint(std::clamp(value, 0.0, 1.0) * 100.0));
  {
    // The blocker silences the slider's valueChanged, so a volume set from outside emits no
    // volumeChanged.
    const QSignalBlocker block(_volume);
    _volume->setValue(percent);
  }
  _mixer->set_volume(percent / 100.0);
}

double DeltaHarmonicaPad::volume() const { return _volume->value() / 100.0; }

void DeltaHarmonicaPad::prepare_audio() {
  // keep_alive is turned on only while audio is not yielded; release_all turns it off again.
  if (!_audio_yielded) _mixer->set_keep_alive(true);
}

void DeltaHarmonicaPad::yield_audio() {
  // Yielding twice does nothing more. A yield drops every held note and modifier at once.
  if (_audio_yielded) return;
  _audio_yielded = true;
  release_all();
}

void DeltaHarmonicaPad::resume_audio() {
  if (!_audio_yielded) return;
  _audio_yielded = false;
  // A resume while the pad is hidden leaves keep_alive off; showEvent turns it on later.
  if (isVisible()) prepare_audio();
}

void DeltaHarmonicaPad::set_clamp_anchor(QWidget* anchor) {
  // The filter moves from the old anchor to the new one, so resizes of the current anchor reach
  // eventFilter.
  if (_anchor == anchor) return;
  if (_anchor) _anchor->removeEventFilter(this);
  _anchor = anchor;
  if (_anchor) _anchor->installEventFilter(this);
}

void DeltaHarmonicaPad::repolish(QWidget* w) {
  w->style()->unpolish(w);
  w->style()->polish(w);
  w->update();
}

// A floating pad never grows wider than the area it must stay inside: in a narrow one it
// narrows, as it does docked, and its wrapped texts take the height they need there.
void DeltaHarmonicaPad::fit_to_area() {
  adjustSize();
  const QRect r = clamp_rect_in_parent();
  if (r.isEmpty() || width() <= r.width()) return;
  const int narrow = r.width();
  // With height-for-width, the height grows to what the narrower width needs but never drops below
  // the current height.
  resize(narrow, hasHeightForWidth() ? std::max(height(), heightForWidth(narrow)) : height());
}

void DeltaHarmonicaPad::set_float_mode(bool enabled) {
  // Asking for the mode the pad already has only raises a floating pad.
  if (enabled == _float_mode) {
    if (_float_mode) raise();
    return;
  }
  _float_mode = enabled;
  setProperty("floatMode", enabled);
  _handle->setText(QString::fromUtf8(enabled ? HANDLE_FLOATING : HANDLE_DOCKED));
  repolish(this);
  if (enabled) {
    fit_to_area();
    raise();
  } else {
    // Leaving float mode ends any drag in progress.
    _dragging = false;
  }
}

QRect DeltaHarmonicaPad::clamp_rect_in_parent() const {
  QWidget* parent = parentWidget();
  if (!parent) return {};
  QRect r;
  // The area is the parent's rectangle, or the anchor's rectangle in parent coordinates. The
  // anchor is mapped directly when it sits inside the parent and through global coordinates
  // otherwise. Without a parent the empty rectangle makes the callers skip.
  if (!_anchor)
    r = parent->rect();
  else if (parent->isAncestorOf(_anchor))
    r = QRect(_anchor->mapTo(parent, QPoint(0, 0)), _anchor->size());
  else
    r = QRect(parent->mapFromGlobal(_anchor->mapToGlobal(QPoint(0, 0))), _anchor->size());
  return r.adjusted(MARGIN, MARGIN, -MARGIN, -MARGIN);
}

void DeltaHarmonicaPad::clamp_position() {
  if (!_float_mode) return;
  const QRect r = clamp_rect_in_parent();
  if (r.isEmpty()) return;
  // Each coordinate is pulled into the range from the left edge to right - width + 1. For area
  // left 8 and right 507, width 200 and x 400, this gives 308. When the pad is wider than the
  // area, the upper bound falls back to the left edge, so the left side stays visible.
  const int x = std::min(std::max(this->x(), r.left()), std::max(r.left(), r.right() - width() + 1));
  const int y = std::min(std::max(this->y(), r.top()), std::max(r.top(), r.bottom() - height() + 1));
  if (x != this->x() || y != this->y()) move(x, y);
}

std::pair<double, double> DeltaHarmonicaPad::position_ratio() const {
  const QRect r = clamp_rect_in_parent();
  if (r.isEmpty()) return {0.5, 1.0};
  // A ratio is the position over the free travel. For area x 8 and width 500 with a pad 200 wide,
  // the travel is 300, and x 158 gives 0.5. With no travel the ratios are 0.5 across and 1.0 down,
  // the same as for an empty area.
  const int travel_x = std::max(0, r.width() - width());
  const int travel_y = std::max(0, r.height() - height());
  const double rx = travel_x ? static_cast<double>(x() - r.x()) / travel_x : 0.5;
  const double ry = travel_y ? static_cast<double>(y() - r.y()) / travel_y : 1.0;
  return {std::clamp(rx, 0.0, 1.0), std::clamp(ry, 0.0, 1.0)};
}

void DeltaHarmonicaPad::apply_position_ratio(double rx, double ry) {
  const QRect r = clamp_rect_in_parent();
  if (r.isEmpty()) return;
  // The pad is fitted first so the travel uses its final width. floor keeps it inside the area,
  // and clamp_position corrects any remainder.
  fit_to_area();
  const int travel_x = std::max(0, r.width() - width());
  const int travel_y = std::max(0, r.height() - height());
  move(r.x() + static_cast<int>(std::floor(std::clamp(rx, 0.0, 1.0) * travel_x)),
       r.y() + static_cast<int>(std::floor(std::clamp(ry, 0.0, 1.0) * travel_y)));
  clamp_position();
}

// ---- sound ---------------------------------------------------------------------------------

int DeltaHarmonicaPad::pitch_of(const DeltaPadNote& note) const {
  return note.midi + pitch_offset_for(note, _flat, _sharp, _chromatic);
}

void DeltaHarmonicaPad::sync_mode_view() {
  QStringList parts;
  if (_flat) parts << QStringLiteral("降调");
  if (_chromatic) parts << QStringLiteral("半音");
  if (_sharp) parts << QStringLiteral("升调");
  _mode_label->setText(parts.isEmpty() ? QStringLiteral("自然音") : parts.join(QStringLiteral(" + ")));
  // The mode label follows the signed total. Flat plus chromatic is -11 and reads flat; flat plus
  // sharp without chromatic is 0 and reads sharp.
  const int signed_shift = -12 * _flat + 12 * _sharp + _chromatic;
  _mode_label->setProperty("mode", parts.isEmpty() ? "natural" : signed_shift < 0 ? "flat" : "sharp");
  const int octave_shift = -12 * _flat + 12 * _sharp;
  // The body follows only the octave shift, with chromatic alone counting as sharp. When flat and
  // sharp cancel, it reads sharp with chromatic on and natural without.
  _body->setProperty("mode", octave_shift < 0                              ? "flat"
                             : octave_shift > 0 || (octave_shift == 0 && _chromatic) ? "sharp"
                                                                                   : "natural");
  repolish(_mode_label);
  repolish(_body);
}

void DeltaHarmonicaPad::apply_modifier_flags(bool flat, bool chromatic, bool sharp) {
  // The flags are stored even when nothing changed, but only a change repaints or sounds notes
  // again.
  const bool changed = flat != _flat || chromatic != _chromatic || sharp != _sharp;
  _flat = flat;
  _chromatic = chromatic;
  _sharp = sharp;
  if (!changed) return;
  sync_mode_view();
  if (_held.empty()) {
    refresh_view();
    return;
  }
  // The held keys sound again under the new shift.
  _mixer->stop_all();
  // _held is emptied first because start_key skips keys that are already held.
  const std::set<std::string> keys = std::move(_held);
  _held.clear();
  for (const std::string& k : keys) start_key(k);
}

void DeltaHarmonicaPad::start_key(const std::string& key) {
  const DeltaPadNote* note = find_note_by_key(key);
  // A key already held is ignored, so a second press never doubles a note.
  if (!note || _held.count(key)) return;
  _held.insert(key);
  const std::string reason = _mixer->note_on(pitch_of(*note));
  // A non-empty reason from note_on goes out as a status message; the key still counts as held.
  if (!reason.empty()) Q_EMIT statusMessage(QString::fromStdString(reason));
  schedule_view_refresh();
}

void DeltaHarmonicaPad::stop_key(const std::string& key, bool silent) {
  const DeltaPadNote* note = find_note_by_key(key);
  if (!note) return;
  // silent lets release_all stop keys it has already taken out of _held: the erase fails, note_off
  // still runs, and no repaint is scheduled. A normal release of a key that is not held does
  // nothing.
  if (!_held.erase(key) && !silent) return;
  _mixer->note_off(pitch_of(*note));
  if (!silent) schedule_view_refresh();
}

void DeltaHarmonicaPad::release_all() {
  const std::set<std::string> keys = std::move(_held);
  _held.clear();
  // The flags are cleared before the keys are stopped, so each note_off uses the unshifted pitch.
  // stop_all then silences anything that was sounding under another shift.
  _flat = _sharp = _chromatic = false;
  for (const std::string& k : keys) stop_key(k, true);
  _mixer->set_keep_alive(false);
  _mixer->stop_all();
  sync_mode_view();
  // The view is reset directly instead of being scheduled, since hideEvent calls this.
  for (auto& [k, hole] : _holes) hole->set_active(false);
  _note_label->setText(QStringLiteral("—"));
}

// Repainting waits for the next turn of the loop, so the key event returns and the mixer
// starts the sound first; one pending refresh absorbs the rest.
void DeltaHarmonicaPad::schedule_view_refresh() {
  if (_refresh_pending) return;
  _refresh_pending = true;
  // Passing this as the timer's context drops the call if the pad is destroyed first.
  QTimer::singleShot(0, this, guarded([this] {
                       _refresh_pending = false;
                       refresh_view();
                     }));
}

void DeltaHarmonicaPad::refresh_view() {
  QStringList readout;
  // The loop walks the table rather than _held, so the readout lists notes in table order whatever
  // the order of presses.
  for (const DeltaPadNote& n : DELTA_PAD_NOTES) {
    DeltaHoleWidget* hole = _holes.at(std::string(n.key));
    if (!_held.count(std::string(n.key))) {
      hole->set_active(false);
      continue;
    }
    const int offset = pitch_offset_for(n, _flat, _sharp, _chromatic);
    // Each held hole's accidental follows its own offset, so under chromatic alone a held degree 3
    // shows natural while the others show sharp.
    hole->set_active(true, offset < 0 ? QStringLiteral("flat") : offset > 0 ? QStringLiteral("sharp") : QStringLiteral("natural"));
    readout << QString::fromStdString(label_for_note(n, _flat, _sharp, _chromatic));
  }
  _note_label->setText(readout.isEmpty() ? QStringLiteral("—") : readout.join(QStringLiteral("  ")));
}

// ---- application events --------------------------------------------------------------------

bool DeltaHarmonicaPad::handle_app_key(QEvent* event) {
  if (!isVisible() || !event || (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease))
    return false;
  // Keys meant for a text field, and any key that is not a pad key, return false so they reach
  // their widget.
  if (focus_in_text_input()) return false;
  auto* key_event = static_cast<QKeyEvent*>(event);
  const std::string key = key_text_of(*key_event);
  if (!find_note_by_key(key)) return false;
  // A pad key's auto-repeats are consumed without sound, so holding a key does not restart its
  // note.
  if (key_event->isAutoRepeat()) return true;
  if (event->type() == QEvent::KeyPress) {
    // The mouse buttons are read at the moment of the press, so a button held before the key sets
    // the shift.
    const Qt::MouseButtons buttons = QApplication::mouseButtons();
    apply_modifier_flags(buttons & Qt::LeftButton, buttons & Qt::MiddleButton, buttons & Qt::RightButton);
    start_key(key);
  } else {
    stop_key(key);
  }
  return true;
}

bool DeltaHarmonicaPad::handle_app_mouse(QEvent* event) {
  if (!isVisible() || !event) return false;
  const QEvent::Type t = event->type();
  if (t != QEvent::MouseButtonPress && t != QEvent::MouseButtonRelease && t != QEvent::MouseMove) return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  const QPoint global = mouse->globalPosition().toPoint();
  QWidget* under = QApplication::widgetAt(global);
  const bool over = under && (under == this || isAncestorOf(under));
  const Qt::MouseButtons buttons = mouse->buttons();
  auto apply = [&] { apply_modifier_flags(buttons & Qt::LeftButton, buttons & Qt::MiddleButton, buttons & Qt::RightButton); };
  // Middle and right presses over the pad are consumed, so they go no further. Left presses pass
  // on, so the handle can still start a drag.
  if (over && t == QEvent::MouseButtonPress &&
      (mouse->button() == Qt::MiddleButton || mouse->button() == Qt::RightButton)) {
    apply();
    return true;
  }
  // A button pressed over the pad keeps its shift wherever the cursor goes, until released.
  if (over || t == QEvent::MouseButtonRelease) apply();
  return false;
}

// ---- widget events -------------------------------------------------------------------------

bool DeltaHarmonicaPad::eventFilter(QObject* watched, QEvent* event) {
  return barrier_or(false, [&] {
    // The anchor's resize is clamped for and then passed on, so the anchor still handles it.
    if (watched == _anchor && event->type() == QEvent::Resize) {
      if (_float_mode) clamp_position();
      return false;
    }
    if (watched == _handle) return handle_event(event);
    return false;
  });
}

bool DeltaHarmonicaPad::handle_event(QEvent* event) {
  const QEvent::Type t = event->type();
  if (t != QEvent::MouseButtonPress && t != QEvent::MouseButtonDblClick && t != QEvent::MouseMove &&
      t != QEvent::MouseButtonRelease)
    return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  // Only the left button takes part; a move counts only while the left button is down.
  if (t == QEvent::MouseMove) {
    if (!(mouse->buttons() & Qt::LeftButton)) return false;
  } else if (mouse->button() != Qt::LeftButton) {
    return false;
  }
  const QPoint global = mouse->globalPosition().toPoint();
  switch (t) {
    case QEvent::MouseButtonDblClick:
      // A double click docks a floating pad; on a docked pad it is consumed and does nothing.
      if (_float_mode) Q_EMIT dockRequested();
      return true;
    case QEvent::MouseButtonPress:
      _dragging = true;
      _press_global = global;
      // A press on a docked pad asks to float. One loop turn later, the drag restarts from the
      // cursor and the pad's new position, so the first move does not jump by the gap between the
      // two places.
      if (!_float_mode) {
        Q_EMIT floatRequested();
        // The window has placed the floating pad by then: follow the cursor from there.
        QTimer::singleShot(0, this, guarded([this] {
                             _press_global = QCursor::pos();
                             _origin = pos();
                           }));
      } else {
        _origin = pos();
      }
      return true;
    case QEvent::MouseMove:
      if (_dragging && _float_mode) {
        // The pad follows the cursor's travel since the press. With origin (100, 50), a press at
        // (400, 300) and the cursor at (420, 290), it moves to (120, 40) and is then clamped.
        move(_origin + (global - _press_global));
        clamp_position();
      }
      return true;
    case QEvent::MouseButtonRelease:
      _dragging = false;
      // positionChanged is emitted only after a floating drag ends, and with the clamped position.
      if (_float_mode) {
        clamp_position();
        Q_EMIT positionChanged();
      }
      return true;
    default: return false;
  }
}

// The event is accepted and no menu is shown, so it does not reach a parent's context menu.
void DeltaHarmonicaPad::contextMenuEvent(QContextMenuEvent* event) { event->accept(); }

void DeltaHarmonicaPad::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  barrier([&] {
    if (_float_mode) clamp_position();
  });
}

void DeltaHarmonicaPad::showEvent(QShowEvent* event) {
  QFrame::showEvent(event);
  // prepare_audio waits one loop turn and checks visibility again, so a show that is undone at
  // once by a hide does not turn keep_alive on.
  QTimer::singleShot(0, this, guarded([this] {
                       if (isVisible()) prepare_audio();
                     }));
}

void DeltaHarmonicaPad::hideEvent(QHideEvent* event) {
  // Notes and modifiers are dropped before the base handling, so nothing keeps sounding while the
  // pad is hidden.
  barrier([&] { release_all(); });
  QFrame::hideEvent(event);
}

}  // namespace numbra::ui_qt
