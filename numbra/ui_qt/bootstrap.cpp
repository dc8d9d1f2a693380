#include "numbra/ui_qt/bootstrap.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QTranslator>

#include "numbra/config/config.h"
#include "numbra/ui_qt/main_window.h"

namespace numbra::ui_qt {

namespace {

namespace fs = std::filesystem;

void make_folder(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  fs::create_directories(dir, ec);
  if (ec) logger()->warn("建不了目录 {}：{}", dir.string(), ec.message());
}

// QApplication keeps references to argc and argv for its whole life.
struct ProcessArguments {
  std::vector<std::string> texts;
  std::vector<char*> pointers;
  int argc = 0;

  ProcessArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0')) texts.push_back(arg);
    if (texts.empty()) texts.emplace_back("make_numbra");
    for (std::string& t : texts) pointers.push_back(t.data());
    pointers.push_back(nullptr);
    argc = static_cast<int>(texts.size());
  }
};

}  // namespace

bool install_chinese_translations() {
  auto* app = QCoreApplication::instance();
  if (!app) return false;
  auto* translator = new QTranslator(app);
  if (!translator->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    logger()->warn("找不到 Qt 的中文翻译（qtbase_zh_CN.qm），标准对话框将显示英文");
    return false;
  }
  return QCoreApplication::installTranslator(translator);
}

std::string window_icon_path() {
  // app_dir() is the executable's folder when installed and the project root when run from
  // the build tree.
  const fs::path icon = app_dir() / "assets" / "numbra.ico";
  std::error_code ec;
  return fs::is_regular_file(icon, ec) ? icon.string() : std::string();
}

int run_gui_qt(std::string_view theme_id) {
  bootstrap();
  try {
    make_folder(score_dir());
    make_folder(image_dir());
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);

    static ProcessArguments* args = nullptr;
    std::unique_ptr<QApplication> owned;
    if (!QApplication::instance()) {
      args = new ProcessArguments();  // outlives the application object
      owned = std::make_unique<QApplication>(args->argc, args->pointers.data());
      QApplication::setApplicationName(QStringLiteral("Vellastro"));
      QApplication::setOrganizationName(QStringLiteral("numbra"));
      install_chinese_translations();
      if (const std::string icon = window_icon_path(); !icon.empty())
        QApplication::setWindowIcon(QIcon(QString::fromStdString(icon)));
    }
    // The window sets its theme's sheet on itself once its widgets exist: a sheet on the
    // application would restyle each widget as it is added, and the window's own sheet then
    // restyles them all again.
    auto window = std::make_unique<MainWindow>(theme_id);
    window->show();
    // Without a window manager no one gives a new window the keys: its shortcuts would wait
    // for a first click.
    window->activateWindow();
    if (!owned) {
      window.release()->setAttribute(Qt::WA_DeleteOnClose);
      return 0;
    }
    const int code = QApplication::exec();
    window.reset();
    return code;
  } catch (...) {
    return report_crash(std::current_exception());
  }
}

}  // namespace numbra::ui_qt
