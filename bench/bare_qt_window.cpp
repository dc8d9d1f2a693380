// A bare Qt main window with one label at the Qt window's size: the anchor the launch
// benchmark starts beside the program, linked to nothing but Qt.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>

int main(int argc, char** argv) {
  QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
  QApplication app(argc, argv);
  QMainWindow window;
  window.setCentralWidget(new QLabel(QStringLiteral("Vellastro")));
  window.resize(1280, 800);
  window.show();
  return QApplication::exec();
}
