#pragma once
// Where the key-map pad sits: docked in its slot under the editor, or floating over the
// editor pane at the place it was last left. It shows only in the "delta" annotation mode,
// and the window hands it the application's key and mouse events through this dock.
#include <functional>
#include <string>
#include <utility>

#include <QObject>

class QEvent;
class QSplitter;
class QWidget;

namespace numbra::ui_qt {

class DeltaHarmonicaPad;

class KeyPadDock final : public QObject {
  Q_OBJECT
 public:
  struct Host {
    std::function<void(const std::string& message, bool error)> status;
    // The sidebar's annotation mode; the pad shows in "delta".
    std::function<std::string()> annotation_mode;
    // The pad's own volume slider moved.
    std::function<void(double value)> volume_changed;
    // The score's player holds the output device: a pad made now waits for it.
    std::function<bool()> device_lent;
  };

  // `window` is the frame, whose deactivation releases the pad's held keys.
  KeyPadDock(Host host, QWidget* window);

  // The pad's slot under the editor, then where the pad goes once the splitter has its
  // sizes; the pad itself is made when it is first shown or asked for.
  QWidget* build_slot();
  void build(QSplitter* editor_split, QWidget* editor_pane, double volume);
  void set_volume(double value);
  void sync_visibility();
  void float_pad();
  void dock_pad();
  // Hands application key and mouse events to the visible pad; true when it claims one.
  bool route_app_event(QObject* watched, QEvent* event);

  // The pad, made now if it was not yet.
  DeltaHarmonicaPad* pad();
  // The pad if it was made: none before it first showed or was asked for.
  DeltaHarmonicaPad* made_pad() const { return _pad; }
  QWidget* slot() const { return _slot; }
  std::pair<double, double> float_ratio() const { return _float_ratio; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void make_pad();
  void place_floating_pad();
  bool pad_has_focus() const;
  // Docked, the slot keeps the height the pad's contents need at the slot's width.
  void keep_pad_whole();

  Host _host;
  QWidget* _window;
  DeltaHarmonicaPad* _pad = nullptr;
  QWidget* _slot = nullptr;
  QSplitter* _editor_split = nullptr;
  QWidget* _editor_pane = nullptr;
  double _volume = 0;
  std::pair<double, double> _float_ratio = {0.5, 1.0};
};

}  // namespace numbra::ui_qt
