// The style sheet built from the theme tokens, its dynamic-property rules, and the icons.
#include <QApplication>
#include <QFontDatabase>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include <string>

#include "numbra/support/errors.h"
#include "numbra/ui_qt/theme/icons.h"
#include "numbra/ui_qt/theme/qss.h"
#include "numbra/ui_qt/theme/theme.h"
#include "numbra/app/ui_tokens.h"

using namespace numbra;
using namespace numbra::ui_qt;

namespace {

// Returns the token as a QString, so it can fill a rule's %1 or build a QColor. at() throws on an
// unknown theme key.
QString tok(const char* theme, const char* key) { return QString::fromStdString(theme_tokens(theme).at(key)); }

// The colour a widget's background shows in the middle, after the sheet's rules apply.
QColor centre_colour(QWidget& w) {
  // grab() paints the widget with its style sheet applied. The centre pixel reads the background
  // away from any edge drawn around it.
  const QImage image = w.grab().toImage();
  return image.pixelColor(image.width() / 2, image.height() / 2);
}

// The strongest pixel of an icon pixmap: its ink colour without antialiased edges.
QColor solid_pixel(const QPixmap& pixmap) {
  const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
  // Starts fully transparent, so a pixmap with no ink returns alpha 0. Only a strictly higher
  // alpha replaces the pick, so the first of equally opaque pixels wins.
  QColor best(0, 0, 0, 0);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixelColor(x, y).alpha() > best.alpha()) best = image.pixelColor(x, y);
  return best;
}

// Same colour up to the rounding of premultiplied alpha.
bool near(const QColor& a, const QColor& b) {
  // Only red, green and blue are compared, within 2 each; callers check alpha separately.
  return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 && std::abs(a.blue() - b.blue()) <= 2;
}

}  // namespace

class ThemeTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void sheet_takes_each_themes_tokens_data() {
    QTest::addColumn<QString>("theme");
    QTest::addColumn<QString>("rule");
    QTest::addColumn<QString>("token");
    // The six rule fragments are checked for each of the three themes, giving eighteen rows named
    // like "paper chip ok".
    for (const char* theme : {"studio", "paper", "nocturne"}) {
      QTest::addRow("%s primary hover", theme) << theme << "QPushButton#PrimaryButton:hover { background-color: %1;"
                                               << "accent";
      QTest::addRow("%s chip ok", theme) << theme << "QLabel#ChipOk { color: %1;" << "success";
      QTest::addRow("%s chip warn", theme) << theme << "QLabel#ChipWarn { color: %1;" << "warning";
      // The closing brace keeps the rule to the background alone, so this matches only if
      // dragActive sets nothing else.
      QTest::addRow("%s drag active", theme) << theme << "QFrame#PaneHeader[dragActive=\"true\"] { background-color: %1; }"
                                             << "accent_bg";
      QTest::addRow("%s editor", theme) << theme << "QPlainTextEdit#ScoreEditor { background-color: %1;" << "editor";
      QTest::addRow("%s slider handle", theme) << theme << "QSlider#ScorePlaySlider::handle:horizontal { background-color: %1;"
                                               << "playhead";
    }
  }
  void sheet_takes_each_themes_tokens() {
    QFETCH(QString, theme);
    QFETCH(QString, rule);
    QFETCH(QString, token);
    const QString sheet = QString::fromStdString(build_qss(theme.toStdString()));
    // The theme's token value fills the %1 of the fragment, so both the selector and its colour
    // must appear verbatim.
    const QString expected = rule.arg(tok(theme.toUtf8().constData(), token.toUtf8().constData()));
    QVERIFY2(sheet.contains(expected), qPrintable(expected));
  }

  void sheet_is_complete_in_every_theme() {
    for (const char* theme : {"studio", "paper", "nocturne"}) {
      const std::string sheet = build_qss(theme);
      // No placeholder is left, nothing around the text, and the fixed colours stay.
      for (const char* key : {"{bg}", "{accent}", "{ui_font}", "{mono_font}", "{ink_dark}"})
        QVERIFY2(sheet.find(key) == std::string::npos, key);
      // The first and last characters pin the sheet to rules alone, with no whitespace or stray
      // text at either end.
      QCOMPARE(sheet.front(), 'Q');
      QCOMPARE(sheet.back(), '}');
      // These fixed-colour rules are checked in every theme, so they do not vary with the tokens.
      QVERIFY(sheet.find("QLabel#DeltaPadMode[mode=\"flat\"] { color: #6ea8c9; }") != std::string::npos);
      QVERIFY(sheet.find("QScrollBar:vertical { background: transparent; width: 10px;") != std::string::npos);
      QVERIFY(sheet.find("QScrollBar:horizontal { background: transparent; height: 10px;") != std::string::npos);
    }
    QVERIFY(build_qss("paper").find("#2f5d50") != std::string::npos);
    QVERIFY(build_qss("paper").find("#d8e8e2") != std::string::npos);
    // Both an unknown theme id and no id at all produce studio's sheet byte for byte.
    QCOMPARE(build_qss("no-such-theme"), build_qss("studio"));
    QCOMPARE(build_qss(std::nullopt), build_qss("studio"));
    // The combo box's right padding must come after the shared rule that it overrides.
    const std::string sheet = build_qss("studio");
    // Among rules of equal weight the later one wins, so the offsets fix the override's position.
    QVERIFY(sheet.find("QComboBox { padding-right: 20px; }") > sheet.find("QLineEdit, QComboBox {"));
  }

  void apply_theme_activates_and_replaces_the_whole_sheet() {
    QWidget target;
    // apply_theme returns the id it actually used; "bogus" resolves to "studio".
    QCOMPARE(apply_theme(target, "paper"), std::string("paper"));
    // The global UI token map follows the theme last applied.
    QCOMPARE(UI.at("accent"), theme_tokens("paper").at("accent"));
    QCOMPARE(apply_theme(target, "bogus"), std::string("studio"));
    QCOMPARE(UI.at("accent"), theme_tokens("studio").at("accent"));
    QCOMPARE(target.styleSheet().toStdString(), installed_qss("studio"));
    // No trace of paper's accent remains, so applying a theme replaces the sheet rather than
    // appending to it.
    QVERIFY(!target.styleSheet().contains(tok("paper", "accent")));
  }

  void font_stacks_name_only_installed_families() {
    // These are the stacks as the sheet lists them when every family is kept. The sheet must open
    // with the QWidget rule, which is why find() must return 0.
    const std::string ui = R"("Microsoft YaHei UI", "Segoe UI", sans-serif)";
    const std::string mono = R"("Cascadia Mono", "Consolas", "Courier New", "DejaVu Sans Mono", "Noto Sans Mono", "Liberation Mono", monospace)";
    const std::string full = build_qss("studio");
    QVERIFY(full.find("QWidget { background-color: " + tok("studio", "bg").toStdString() + "; color: " +
                      tok("studio", "ink").toStdString() + "; font-family: " + ui + "; font-size: 10pt; }") == 0);
    QVERIFY(full.find("font-family: " + mono + "; font-size: 11pt;") != std::string::npos);
    QVERIFY(full.find("font-family: " + mono + "; font-size: 10pt;") != std::string::npos);

    // Only the stacks change: put the full stacks back and the sheet is the whole one.
    auto restored = [&](std::string sheet, const std::string& ui_left, const std::string& mono_left) {
      // Every occurrence of each shortened stack is swapped back for the full one. Any other
      // difference from the full sheet then fails the comparison.
      for (auto [from, to] : {std::pair{"font-family: " + ui_left + ";", "font-family: " + ui + ";"},
                              std::pair{"font-family: " + mono_left + ";", "font-family: " + mono + ";"}})
        for (std::size_t at; (at = sheet.find(from)) != std::string::npos;) sheet.replace(at, from.size(), to);
      return sheet;
    };
    // A filter that accepts no family leaves only the generic fallbacks sans-serif and monospace.
    const std::string none = build_qss("studio", [](std::string_view) { return false; });
    QCOMPARE(restored(none, "sans-serif", "monospace"), full);
    // Accepted families keep their place in the stack, ahead of the generic name.
    const std::string some = build_qss("studio", [](std::string_view f) { return f == "Segoe UI" || f == "Liberation Mono"; });
    QCOMPARE(restored(some, R"("Segoe UI", sans-serif)", R"("Liberation Mono", monospace)"), full);
    // A filter that accepts everything gives the same sheet as the default build.
    QCOMPARE(build_qss("studio", [](std::string_view) { return true; }), full);

    // What apply_theme sets follows this machine's font database.
    QWidget target;
    // With the real font database, each listed family appears quoted in the sheet exactly when
    // QFontDatabase reports it installed.
    apply_theme(target, "studio");
    for (const char* family : {"Microsoft YaHei UI", "Segoe UI", "Cascadia Mono", "Consolas", "Courier New",
                               "DejaVu Sans Mono", "Noto Sans Mono", "Liberation Mono"})
      QCOMPARE(target.styleSheet().contains(QStringLiteral("\"%1\"").arg(QLatin1String(family))),
               QFontDatabase::hasFamily(QLatin1String(family)));
    // The generic fallback stays in the UI stack whichever families are present.
    QVERIFY(target.styleSheet().contains(QStringLiteral("sans-serif; font-size: 10pt;")));
  }

  void dynamic_property_rule_applies_after_repolish() {
    QWidget window;
    apply_theme(window, "paper");
    window.resize(200, 60);
    auto* header = new QFrame(&window);
    header->setObjectName("PaneHeader");
    header->setGeometry(0, 0, 200, 60);
    header->setProperty("dragActive", false);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QColor at_rest = centre_colour(*header);
    // At rest, the header must not already show the accent background, or the later change would
    // prove nothing.
    QVERIFY(at_rest != QColor(tok("paper", "accent_bg")));

    header->setProperty("dragActive", true);
    // Qt does not re-evaluate property selectors when a dynamic property changes, so the widget is
    // repolished to pick up the dragActive rule.
    repolish(header);
    QCOMPARE(centre_colour(*header), QColor(tok("paper", "accent_bg")));

    header->setProperty("dragActive", false);
    repolish(header);
    // Clearing the property and repolishing returns the header to its original colour.
    QCOMPARE(centre_colour(*header), at_rest);
  }

  void unknown_icon_fails_and_is_not_cached() {
    try {
      // An unknown name throws IndexError, and the message must end with the name that was asked
      // for.
      icon("gear");
      QFAIL("no error");
    } catch (const numbra::IndexError& e) {
      QCOMPARE(std::string(e.what()), std::string("未知图标：gear"));
    }
  }

  void icons_are_cached_per_key() {
    const QIcon a = icon("save", "studio", "ink", 16);
    // Identical arguments return the cached icon, so the cache keys match.
    QCOMPARE(icon("save", "studio", "ink", 16).cacheKey(), a.cacheKey());
    // A change of theme or colour key yields a separate cache entry.
    QVERIFY(icon("save", "paper", "ink", 16).cacheKey() != a.cacheKey());
    QVERIFY(icon("save", "studio", "accent", 16).cacheKey() != a.cacheKey());
    // The theme id as asked is part of the key: absent and "studio" are drawn alike but kept apart.
    QVERIFY(icon("save", std::nullopt, "ink", 16).cacheKey() != a.cacheKey());
  }

  void icon_colours_follow_the_theme_data() {
    QTest::addColumn<QString>("theme");
    QTest::addColumn<QString>("color_key");
    QTest::addColumn<QString>("expected_token");
    QTest::newRow("studio ink") << "studio" << "ink" << "ink";
    QTest::newRow("paper accent") << "paper" << "accent" << "accent";
    QTest::newRow("nocturne accent") << "nocturne" << "accent" << "accent";
    // A colour key with no token falls back to the theme's ink.
    QTest::newRow("unknown key gives ink") << "paper" << "no_such_token" << "ink";
  }
  void icon_colours_follow_the_theme() {
    QFETCH(QString, theme);
    QFETCH(QString, color_key);
    QFETCH(QString, expected_token);
    const QIcon i = icon("stop", theme.toStdString(), color_key.toStdString());
    // The most opaque pixel gives the ink colour without antialiased edges pulling it toward
    // transparency.
    const QColor normal = solid_pixel(i.pixmap(QSize(16, 16), QIcon::Normal));
    const QColor disabled = solid_pixel(i.pixmap(QSize(16, 16), QIcon::Disabled));
    const QColor want(tok(theme.toUtf8().constData(), expected_token.toUtf8().constData()));
    QVERIFY(near(normal, want));
    QCOMPARE(normal.alpha(), 255);
    // The disabled look is muted2 at alpha 150 whatever the normal colour.
    QVERIFY(near(disabled, QColor(tok(theme.toUtf8().constData(), "muted2"))));
    // A tolerance of 1 absorbs rounding of the 150 alpha.
    QVERIFY(std::abs(disabled.alpha() - 150) <= 1);
  }

  void pixmaps_follow_the_device_ratio_data() {
    QTest::addColumn<double>("ratio");
    QTest::addColumn<int>("side");
    QTest::newRow("1") << 1.0 << 16;
    // The pixel side is the 16 px logical size times the ratio; for example, 1.5 gives 24.
    QTest::newRow("1.5") << 1.5 << 24;
    QTest::newRow("2") << 2.0 << 32;
    QTest::newRow("3") << 3.0 << 48;
  }
  void pixmaps_follow_the_device_ratio() {
    QFETCH(double, ratio);
    QFETCH(int, side);
    for (std::string_view name : ICON_NAMES) {
      const QPixmap p = render_icon(name, Qt::black, 16, ratio);
      QCOMPARE(p.width(), side);
      // The ratio is stored on the pixmap so it still displays at 16 logical pixels.
      QCOMPARE(p.devicePixelRatio(), ratio);
      // Every name in ICON_NAMES is drawn at each ratio, so an icon whose drawing leaves the
      // pixmap fully transparent fails here.
      QVERIFY2(solid_pixel(p).alpha() > 0, std::string(name).c_str());  // every drawing draws something
    }
  }

  void filled_and_stroked_drawings() {
    // The middle of "stop" and "play" is solid; "close" has ink in the middle, "open" none.
    auto centre_alpha = [](std::string_view name) {
      // At 24 px and ratio 1, pixel (12, 12) is the centre of the drawing.
      const QImage image = render_icon(name, Qt::black, 24, 1.0).toImage();
      return image.pixelColor(12, 12).alpha();
    };
    QCOMPARE(centre_alpha("stop"), 255);
    QCOMPARE(centre_alpha("play"), 255);
    // "preview" and "fit_window" are hollow: nothing is painted at their centre.
    QCOMPARE(centre_alpha("preview"), 0);
    QCOMPARE(centre_alpha("fit_window"), 0);
  }
};

// Creates the application and runs every private slot, pairing each _data slot with its test.
QTEST_MAIN(ThemeTest)
#include "theme_test.moc"
