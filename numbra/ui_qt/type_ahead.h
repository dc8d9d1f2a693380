#pragma once
// Keys typed while a dialog opens reach the dialog. Until the X server has moved the keyboard
// focus to the new dialog, it sends what is typed to the window that opened it; Qt drops
// those keys, since the dialog blocks that window, and a path typed right after Ctrl+O lost
// its first characters (or all of them, the Enter included).
#include <memory>
#include <vector>

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QPointer>

class QKeyEvent;
class QWidget;

namespace numbra::ui_qt {

// Made before `dialog` shows; while it lives, keys typed for another window of the program
// go to `dialog`, in their order: those Qt had already read when the dialog was asked for
// once it shows, those X sends later once the dialog has the keyboard. Does nothing off X.
class TypeAhead final : public QObject, public QAbstractNativeEventFilter {
 public:
  explicit TypeAhead(QWidget& dialog);
  ~TypeAhead() override;
  TypeAhead(const TypeAhead&) = delete;
  TypeAhead& operator=(const TypeAhead&) = delete;

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Key {
    unsigned char bytes[32];  // one X key event as it came
  };
  bool blocked(unsigned window) const;
  bool dialog_has_keys() const;
  void hand_over();
  void give_early_keys();

  QPointer<QWidget> _dialog;
  std::vector<QPointer<QWidget>> _blocked;  // the windows shown when the dialog was asked for
  void* _connection = nullptr;  // the xcb connection, when Qt runs on X
  std::vector<std::unique_ptr<QKeyEvent>> _early;  // read by Qt before the dialog was asked for
  bool _early_given = false;
  std::vector<Key> _held;
  int _in_flight = 0;  // handed over, not yet back from the server
};

}  // namespace numbra::ui_qt
