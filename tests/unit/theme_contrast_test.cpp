// Text and symbols on the native screens against what they are drawn on, in
// both themes, by WCAG 2.1's contrast ratio: 4.5:1 for text, 3:1 for icons,
// progress indicators and focus rings.

#include "app/ui/theme/app_theme.h"

#include <QTest>

#include <cmath>

using namespace pexal;

namespace {

// WCAG 2.1 relative luminance of an opaque sRGB colour.
double luminance(const QColor &c) {
    const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor &a, const QColor &b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A translucent colour as it shows over an opaque one.
QColor over(const QColor &top, const QColor &below) {
    const double a = top.alphaF();
    return QColor::fromRgbF(top.redF() * a + below.redF() * (1 - a), top.greenF() * a + below.greenF() * (1 - a),
                            top.blueF() * a + below.blueF() * (1 - a));
}

enum class Pair {
    TextOnSurface,
    SecondaryTextOnSurface,
    AccentTextOnSurface,
    ErrorTextOnSurface,
    RaisedButtonLabel,
    PillButtonLabel,
    TextOnSelectedRow,
    IconOnBadge,
    FocusRingOnSurface,
    ProgressOnSurface,
};

std::pair<QColor, QColor> colours(Pair pair, const AppTheme &t) {
    switch (pair) {
    case Pair::TextOnSurface: return {t.onSurface, t.surface};
    case Pair::SecondaryTextOnSurface: return {t.onSurfaceVariant, t.surface};
    case Pair::AccentTextOnSurface: return {t.accentText, t.surface};
    case Pair::ErrorTextOnSurface: return {t.error, t.surface};
    case Pair::RaisedButtonLabel: return {t.onRaisedButton, t.raisedButton};
    case Pair::PillButtonLabel: return {Qt::white, t.accent};
    case Pair::TextOnSelectedRow: return {t.onSurface, over(selectedRowColor(t), t.surface)};
    case Pair::IconOnBadge: return {t.accentText, over(errorPageBadgeColor(t), t.surface)};
    case Pair::FocusRingOnSurface: return {focusRingColor(t), t.surface};
    case Pair::ProgressOnSurface: return {t.accent, t.surface};
    }
    return {};
}

} // namespace

class ThemeContrastTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void meetsAA_data() {
        QTest::addColumn<Pair>("pair");
        QTest::addColumn<double>("minimum");
        const QList<std::tuple<const char *, Pair, double>> rows = {
            {"body text", Pair::TextOnSurface, 4.5},
            {"secondary text", Pair::SecondaryTextOnSurface, 4.5},
            {"flat buttons and links", Pair::AccentTextOnSurface, 4.5},
            {"problem text", Pair::ErrorTextOnSurface, 4.5},
            {"raised button label", Pair::RaisedButtonLabel, 4.5},
            {"error page button label", Pair::PillButtonLabel, 4.5},
            {"selected lesson's text", Pair::TextOnSelectedRow, 4.5},
            {"error page icon on its badge", Pair::IconOnBadge, 3.0},
            {"focus ring", Pair::FocusRingOnSurface, 3.0},
            {"splash progress ring", Pair::ProgressOnSurface, 3.0},
        };
        for (const bool dark : {false, true})
            for (const auto &[name, pair, minimum] : rows)
                QTest::addRow("%s, %s", name, dark ? "dark" : "light") << pair << minimum;
    }
    void meetsAA() {
        QFETCH(Pair, pair);
        QFETCH(double, minimum);
        const AppTheme theme = QString::fromLatin1(QTest::currentDataTag()).endsWith(QLatin1String("dark"))
                                   ? withAppBarStyle(darkTheme())
                                   : withAppBarStyle(lightTheme());
        const auto [foreground, background] = colours(pair, theme);
        const double ratio = contrast(foreground, background);
        QVERIFY2(ratio >= minimum, qPrintable(QStringLiteral("%1 on %2: %3:1")
                                                  .arg(foreground.name(), background.name())
                                                  .arg(ratio, 0, 'f', 2)));
    }

    // The formula itself, against WCAG's own extremes.
    void contrastOfBlackOnWhiteIs21() {
        QCOMPARE(qRound(contrast(Qt::black, Qt::white) * 100), 2100);
        QCOMPARE(contrast(QColor(0x77, 0x77, 0x77), Qt::white) < 4.5, true);
    }
};

QTEST_GUILESS_MAIN(ThemeContrastTest)
#include "theme_contrast_test.moc"
