#include "app/ui/startup_failure_app.h"

#include "app/common/timing.h"
#include "app/ui/components/icons.h"
#include "app/ui/theme/theme_controller.h"

#include <QLabel>
#include <QVBoxLayout>

namespace pexal {

StartupFailureApp::StartupFailureApp(QString logLocation, QWidget *parent)
    : QWidget(parent),
      m_themes(new ThemeController(lightTheme(), darkTheme(), Timing::product().themeTransition, this)) {
    setObjectName(QStringLiteral("pexalScreen"));
    setAttribute(Qt::WA_StyledBackground);
    // This screen keeps the default direction: only the root application lays
    // its screens out right to left.
    setLayoutDirection(Qt::LeftToRight);
    setFont(appFont());

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    outer->addStretch();

    auto *icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("failureIcon"));
    icon->setAlignment(Qt::AlignCenter);
    outer->addWidget(icon);
    outer->addSpacing(16);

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

    auto *explanation = new QLabel(QStringLiteral("برای بررسی مشکل، فایل گزارش زیر را ارسال کنید:"), this);
    explanation->setObjectName(QStringLiteral("failureExplanation"));
    explanation->setAlignment(Qt::AlignCenter);
    explanation->setWordWrap(true);
    outer->addWidget(explanation);
    outer->addSpacing(8);

    auto *location = new QLabel(logLocation, this);
    location->setObjectName(QStringLiteral("failureLogLocation"));
    location->setAlignment(Qt::AlignCenter);
    location->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    location->setCursor(Qt::IBeamCursor);
    outer->addWidget(location);
    outer->addStretch();

    connect(m_themes, &ThemeController::themeChanged, this, &StartupFailureApp::applyTheme);
    applyTheme();
}

void StartupFailureApp::applyTheme() {
    const AppTheme &theme = m_themes->current();
    setPalette(paletteFor(theme));
    setStyleSheet(styleSheetFor(theme));
    if (auto *icon = findChild<QLabel *>(QStringLiteral("failureIcon")))
        icon->setPixmap(errorOutlineIcon(48, theme.error, devicePixelRatioF()));
}

} // namespace pexal
