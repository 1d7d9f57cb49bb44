/*
 * Builds a static error screen with a title, an explanation and the log location, centred between
 * two stretches. Its own ThemeController supplies the colours, and applyTheme reapplies the
 * palette and style sheet on each theme change, animation frames included.
 */
#include "app/ui/startup_failure_app.h"

#include "app/common/timing.h"
#include "app/ui/components/decorative_image.h"
#include "app/ui/components/icons.h"
#include "app/ui/theme/theme_controller.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace pexal {

namespace {
constexpr int iconSize = 48;
} // namespace

// m_themes is a child of this widget, so Qt deletes it with the screen.
StartupFailureApp::StartupFailureApp(QString logLocation, QWidget *parent)
    : QWidget(parent),
      m_themes(new ThemeController(lightTheme(), darkTheme(), Timing::product().themeTransition, this)) {
    // The object name matches the "QWidget#pexalScreen" rule in styleSheetFor, and
    // WA_StyledBackground lets a plain QWidget paint that rule's background.
    setObjectName(QStringLiteral("pexalScreen"));
    setAttribute(Qt::WA_StyledBackground);
    // This screen keeps the default direction: only the root application lays
    // its screens out right to left.
    setLayoutDirection(Qt::LeftToRight);
    setFont(appFont());

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    // This stretch and the one after the location label share the spare height, keeping the block
    // vertically centred.
    outer->addStretch();

    // The icon only underlines the title: drawn, not listed for assistive tools.
    outer->addSpacing(iconSize + 16);

    auto *title = new QLabel(QStringLiteral("برنامه نتوانست راهاندازی شود"), this);
    title->setObjectName(QStringLiteral("failureTitle"));
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    QFont titleFont = font();
    titleFont.setPointSizeF(14);
    titleFont.setWeight(QFont::Medium);
    title->setFont(titleFont);
    outer->addWidget(title);
    outer->addSpacing(8);

    // The icon colour is read from the current theme each time this painter runs, so it follows
    // the theme without being rebuilt.
    new DecorativeImage(this, title, QSize(iconSize, iconSize), 16, [this](QPainter &p, const QRect &area, qreal dpr) {
        p.drawPixmap(area.topLeft(), errorOutlineIcon(iconSize, m_themes->current().error, dpr));
    });

    auto *explanation = new QLabel(QStringLiteral("برای بررسی مشکل، فایل گزارش زیر را ارسال کنید:"), this);
    explanation->setObjectName(QStringLiteral("failureExplanation"));
    explanation->setAlignment(Qt::AlignCenter);
    explanation->setWordWrap(true);
    outer->addWidget(explanation);
    outer->addSpacing(8);

    auto *location = new QLabel(logLocation, this);
    location->setObjectName(QStringLiteral("failureLogLocation"));
    location->setAlignment(Qt::AlignCenter);
    // Selection flags, strong focus and the "selectable" property let the user tab to the path and
    // copy it, and let the style sheet draw its focus border.
    location->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    location->setCursor(Qt::IBeamCursor);
    location->setProperty("selectable", true);
    location->setFocusPolicy(Qt::StrongFocus);
    location->setAccessibleName(QStringLiteral("محل فایل گزارش: ") + logLocation);
    // As wide as its text, so its focus ring frames just the text.
    outer->addWidget(location, 0, Qt::AlignHCenter);
    outer->addStretch();

    // themeChanged fires only on changes, so applyTheme is called once directly for the starting
    // theme.
    connect(m_themes, &ThemeController::themeChanged, this, &StartupFailureApp::applyTheme);
    applyTheme();
}

void StartupFailureApp::applyTheme() {
    const AppTheme &theme = m_themes->current();
    setPalette(paletteFor(theme));
    setStyleSheet(styleSheetFor(theme));
    update();
}

} // namespace pexal
