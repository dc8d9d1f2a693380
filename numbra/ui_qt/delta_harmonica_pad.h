#pragma once
// The key-map practice pad: eight computer keys play the game harmonica's degrees, mouse
// buttons held meanwhile shift the pitch. It needs no focus: the window hands it the
// application's key and mouse events and it claims only its own. Docked under the editor or
// floating over it; its dock (key_pad_dock.h) decides where.
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <QFrame>
#include <QPoint>
#include <QPointer>

#include "numbra/audio/sound/delta_harmonica_pad.h"

class QEvent;
class QLabel;
class QSlider;

namespace numbra::ui_qt {

struct DeltaPadNote {
  std::string_view key;     // "z".."m" or ","
  std::string_view degree;  // as shown on the hole
  int degree_num;
  int octave;
  std::string_view name;
  int midi;
};

inline constexpr std::array<DeltaPadNote, 8> DELTA_PAD_NOTES = {{
    {"z", "1", 1, 0, "C4", 60},
    {"x", "2", 2, 0, "D4", 62},
    {"c", "3", 3, 0, "E4", 64},
    {"v", "4", 4, 0, "F4", 65},
    {"b", "5", 5, 0, "G4", 67},
    {"n", "6", 6, 0, "A4", 69},
    {"m", "7", 7, 0, "B4", 71},
    {",", "1\u0307", 1, 1, "C5", 72},
}};

bool has_black_key(int degree_num);
int pitch_offset_for(const DeltaPadNote& note, bool flat, bool sharp, bool chromatic);
std::string label_for_note(const DeltaPadNote& note, bool flat, bool sharp, bool chromatic);
const DeltaPadNote* find_note_by_key(std::string_view key);

class DeltaHoleWidget final : public QFrame {
  Q_OBJECT
 public:
  explicit DeltaHoleWidget(const DeltaPadNote& note, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {56, 88}; }
  void set_active(bool on, const QString& accidental = QStringLiteral("natural"));
};

class DeltaHarmonicaPad final : public QFrame {
  Q_OBJECT
 public:
  static constexpr int MARGIN = 6;
  // Its least height; docked, its dock keeps it at what its contents need.
  static constexpr int MIN_HEIGHT = 168;

  explicit DeltaHarmonicaPad(QWidget* parent = nullptr, std::optional<audio::PadEnvironment> env = std::nullopt);
  ~DeltaHarmonicaPad() override;

  void set_volume(double value);
  double volume() const;
  void prepare_audio();
  bool is_float_mode() const { return _float_mode; }
  void set_clamp_anchor(QWidget* anchor);
  void set_float_mode(bool enabled);
  QRect clamp_rect_in_parent() const;
  void clamp_position();
  std::pair<double, double> position_ratio() const;
  void apply_position_ratio(double rx, double ry);
  void release_all();
  // Where the system offers one output device, the score's player needs the pad's: the pad
  // lets it go while the score plays and takes it again afterwards.
  void yield_audio();
  void resume_audio();
  bool audio_yielded() const { return _audio_yielded; }
  bool handle_app_key(QEvent* event);
  bool handle_app_mouse(QEvent* event);

  audio::PadTonePlayer& mixer() { return *_mixer; }
  const std::set<std::string>& held_keys() const { return _held; }
  bool flat() const { return _flat; }
  bool sharp() const { return _sharp; }
  bool chromatic() const { return _chromatic; }

  QLabel* handle_label() const { return _handle; }
  QLabel* mode_label() const { return _mode_label; }
  QLabel* note_label() const { return _note_label; }
  QSlider* volume_slider() const { return _volume; }
  QFrame* body() const { return _body; }
  DeltaHoleWidget* hole(std::string_view key) const;

 Q_SIGNALS:
  void positionChanged();
  void floatRequested();
  void dockRequested();
  void volumeChanged(double value);
  void statusMessage(const QString& text);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  bool handle_event(QEvent* event);
  void apply_modifier_flags(bool flat, bool chromatic, bool sharp);
  void sync_mode_view();
  int pitch_of(const DeltaPadNote& note) const;
  void start_key(const std::string& key);
  void stop_key(const std::string& key, bool silent = false);
  void schedule_view_refresh();
  void refresh_view();
  void repolish(QWidget* w);
  void fit_to_area();

  std::unique_ptr<audio::PadTonePlayer> _mixer;
  bool _float_mode = false;
  bool _audio_yielded = false;
  bool _dragging = false;
  QPoint _press_global;
  QPoint _origin;
  // The anchor may be destroyed before the pad (both children of the editor pane).
  QPointer<QWidget> _anchor;
  bool _flat = false, _sharp = false, _chromatic = false;
  std::set<std::string> _held;
  bool _refresh_pending = false;

  QLabel* _handle = nullptr;
  QLabel* _mode_label = nullptr;
  QLabel* _note_label = nullptr;
  QSlider* _volume = nullptr;
  QFrame* _body = nullptr;
  std::map<std::string, DeltaHoleWidget*, std::less<>> _holes;
};

}  // namespace numbra::ui_qt
