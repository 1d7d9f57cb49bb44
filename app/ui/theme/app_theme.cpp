/*
 * Defines the native screens' two colour themes and turns a theme into what Qt widgets use: a
 * palette, a style sheet and a few derived colours. mix blends two colours channel by channel.
 * interpolate applies mix to every colour field, so a theme switch can be animated frame by frame.
 * appFont loads the bundled typeface once and reuses its family.
 */
#include "app/ui/theme/app_theme.h"

#include <QFontDatabase>

#include <cmath>

namespace pexal {

namespace {
// Invalid colours cannot be blended, so the nearer end is taken whole: mixing an empty
// appBarBackground with white gives the empty colour until t reaches 0.5, then white.
QColor mix(const QColor &a, const QColor &b, double t) {
    if (!a.isValid() || !b.isValid())
        return t < 0.5 ? a : b;
    // Each channel, alpha included, is rounded to the nearest integer: lerp(199, 255, 0.5) gives
    // 227.
    auto lerp = [t](int x, int y) { return static_cast<int>(std::lround(x + (y - x) * t)); };
    return QColor(lerp(a.red(), b.red()), lerp(a.green(), b.green()), lerp(a.blue(), b.blue()),
                  lerp(a.alpha(), b.alpha()));
}
} // namespace

AppTheme lightTheme() {
    AppTheme t;
    t.dark = false;
    t.seed = QColor(0xFF, 0xFB, 0xFE);
    t.accent = QColor(0xC7, 0x00, 0x38);
    t.accentText = t.accent;
    t.surface = Qt::white;
    t.onSurface = QColor(0x1D, 0x1B, 0x20);
    t.onSurfaceVariant = QColor(0x49, 0x45, 0x4F);
    t.raisedButton = QColor(0xEC, 0xE6, 0xF0);
    t.onRaisedButton = QColor(0xC7, 0x00, 0x38);
    t.error = QColor(0xB3, 0x26, 0x1E);
    t.outline = QColor(0x79, 0x74, 0x7E);
    return t;
}

AppTheme darkTheme() {
    AppTheme t;
    t.dark = true;
    t.seed = QColor(0x43, 0x00, 0x13);
    t.accent = QColor(0xC7, 0x00, 0x38);
    // The brand crimson is too dark to read on the dark surface: text uses a
    // light tint of it.
    t.accentText = QColor(0xFF, 0xB2, 0xBC);
    t.surface = QColor(0x14, 0x12, 0x18);
    t.onSurface = QColor(0xDE, 0xD8, 0xE1);
    t.onSurfaceVariant = QColor(0xCA, 0xC4, 0xD0);
    t.raisedButton = QColor(0xEC, 0xE6, 0xF0);
    t.onRaisedButton = QColor(0xC7, 0x00, 0x38);
    t.error = QColor(0xF2, 0xB8, 0xB5);
    t.outline = QColor(0x93, 0x8F, 0x99);
    return t;
}

AppTheme withAppBarStyle(AppTheme theme) {
    if (theme.dark) {
        theme.appBarBackground = QColor(0x14, 0x12, 0x18);
        theme.appBarForeground = Qt::white;
    } else {
        theme.appBarBackground = Qt::white;
        // 87% black: 0.87 × 255 = 221.85, rounded to alpha 222.
        theme.appBarForeground = QColor(0, 0, 0, static_cast<int>(std::lround(0.87 * 255)));
    }
    return theme;
}

AppTheme interpolate(const AppTheme &from, const AppTheme &to, double t) {
    // Fields that are not colours (dark, buttonRadius) switch at the midpoint, taken from `from`
    // below t = 0.5 and from `to` from then on.
    AppTheme out = t < 0.5 ? from : to;
    out.seed = mix(from.seed, to.seed, t);
    out.accent = mix(from.accent, to.accent, t);
    out.accentText = mix(from.accentText, to.accentText, t);
    out.surface = mix(from.surface, to.surface, t);
    out.onSurface = mix(from.onSurface, to.onSurface, t);
    out.onSurfaceVariant = mix(from.onSurfaceVariant, to.onSurfaceVariant, t);
    out.raisedButton = mix(from.raisedButton, to.raisedButton, t);
    out.onRaisedButton = mix(from.onRaisedButton, to.onRaisedButton, t);
    out.error = mix(from.error, to.error, t);
    out.outline = mix(from.outline, to.outline, t);
    out.appBarBackground = mix(from.appBarBackground, to.appBarBackground, t);
    out.appBarForeground = mix(from.appBarForeground, to.appBarForeground, t);
    return out;
}

QColor focusRingColor(const AppTheme &theme) {
    // A deep crimson on white, the light text colour on the dark surface:
    // either stands well apart from the surface and from the accent fill.
    return theme.dark ? theme.onSurface : theme.accent.darker(140);
}

QColor errorPageBadgeColor(const AppTheme &theme) {
    QColor badge = theme.accent;
    // The accent keeps its RGB and only its alpha changes: 22% opaque on the dark theme, 10% on
    // the light one.
    badge.setAlphaF(theme.dark ? 0.22 : 0.10);
    return badge;
}

// On the light theme this is 16% of (199, 0, 56) over white, which gives (246, 214, 223).
QColor selectedRowColor(const AppTheme &theme) { return mix(theme.surface, theme.accentText, 0.16); }

QPalette paletteFor(const AppTheme &theme) {
    QPalette p;
    p.setColor(QPalette::Window, theme.surface);
    p.setColor(QPalette::Base, theme.surface);
    p.setColor(QPalette::AlternateBase, mix(theme.surface, theme.onSurface, 0.05));
    p.setColor(QPalette::WindowText, theme.onSurface);
    p.setColor(QPalette::Text, theme.onSurface);
    p.setColor(QPalette::PlaceholderText, theme.onSurfaceVariant);
    p.setColor(QPalette::Button, theme.raisedButton);
    p.setColor(QPalette::ButtonText, theme.onRaisedButton);
    p.setColor(QPalette::Highlight, theme.accent);
    // HighlightedText is white in both themes, drawn on the accent highlight.
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, theme.accentText);
    p.setColor(QPalette::LinkVisited, theme.accentText);
    // Tooltips invert the page: a text-coloured background with surface-coloured text.
    p.setColor(QPalette::ToolTipBase, theme.onSurface);
    p.setColor(QPalette::ToolTipText, theme.surface);
    p.setColor(QPalette::BrightText, theme.error);
    return p;
}

QString styleSheetFor(const AppTheme &theme) {
    // HexArgb writes #AARRGGBB, so translucent colours keep their alpha. %1 to %9 are, in order:
    // surface, text, secondary text, raised button, its text, raised-button hover (8% accent mixed
    // in), flat-button text, flat-button hover and focus (10% accent text over the surface), and
    // the focus ring.
    const auto hex = [](const QColor &c) { return c.name(QColor::HexArgb); };
    // Raised buttons are pill-shaped: a radius of 50 is larger than any button's
    // half height, so Qt clamps it into a stadium shape.
    // Every control keeps a transparent 2-pixel border, so the focus ring
    // that replaces it on focus moves nothing.
    return QStringLiteral(
               "QWidget#pexalScreen, QDialog { background: %1; color: %2; }"
               "QLabel { color: %2; background: transparent; }"
               "QLabel[secondary=\"true\"] { color: %3; }"
               "QLabel[selectable=\"true\"] { border: 2px solid transparent; border-radius: 6px; padding: 2px 6px; }"
               "QLabel[selectable=\"true\"]:focus { border-color: %9; }"
               "QPushButton { background: %4; color: %5; border: 2px solid transparent; border-radius: 20px;"
               "  padding: 8px 22px; min-height: 20px; font-weight: 500; }"
               "QPushButton:hover { background: %6; }"
               "QPushButton:focus { outline: none; border-color: %9; }"
               "QPushButton:disabled { color: %3; }"
               "QPushButton:flat { background: transparent; color: %7; padding: 6px 10px; }"
               "QPushButton:flat:hover { background: %8; }"
               "QPushButton:flat:focus { background: %8; border-color: %9; }")
        .arg(hex(theme.surface), hex(theme.onSurface), hex(theme.onSurfaceVariant), hex(theme.raisedButton),
             hex(theme.onRaisedButton), hex(mix(theme.raisedButton, theme.accent, 0.08)), hex(theme.accentText),
             hex(mix(theme.surface, theme.accentText, 0.10)), hex(focusRingColor(theme)));
}

QFont appFont() {
    // The lambda runs only on the first call, so the fonts are registered once; every weight is
    // added, but the family comes from the first file that registers and names one.
    static const QString family = [] {
        QString chosen;
        for (const char *weight : {"Regular", "Medium", "Bold"}) {
            const int id = QFontDatabase::addApplicationFont(
                QStringLiteral(":/fonts/Vazirmatn-%1.ttf").arg(QLatin1String(weight)));
            if (id >= 0 && chosen.isEmpty()) {
                const QStringList families = QFontDatabase::applicationFontFamilies(id);
                if (!families.isEmpty())
                    chosen = families.first();
            }
        }
        // If no bundled file yields a family name, this family name is requested instead.
        return chosen.isEmpty() ? QStringLiteral("Noto Sans Arabic") : chosen;
    }();
    QFont font(family);
    font.setPointSizeF(10.5);
    return font;
}

} // namespace pexal
