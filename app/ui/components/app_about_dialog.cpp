/*
 * Builds a fixed-size modal about box from a theme: a centred column with the product name, the
 * version, a flat website button and a close button. The launcher icon is painted by a
 * DecorativeImage into spacing the layout keeps above the name. The website callback is optional
 * and runs only when set. Closing rejects the dialog.
 */
#include "app/ui/components/app_about_dialog.h"

#include "app/ui/components/decorative_image.h"
#include "app/ui/components/icons.h"
#include "app/ui/theme/app_theme.h"
#include "pexal/build_config.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace pexal {

namespace {
constexpr int iconSize = 88;

// Clipping to a rounded rectangle gives the square launcher image rounded corners. Save and
// restore keep the clip from reaching later painting on the host.
void paintRoundedIcon(QPainter &p, const QRect &area, int radius) {
    // QPixmap's own cache keeps the decoded image between paints.
    const QPixmap source(QStringLiteral(":/assets/launcher/launcher.png"));
    QPainterPath clip;
    clip.addRoundedRect(QRectF(area), radius, radius);
    p.save();
    p.setClipPath(clip);
    p.drawPixmap(area, source);
    p.restore();
}
} // namespace

AppAboutDialog::AppAboutDialog(QString version, std::function<void()> onOpenWebsite, const AppTheme &theme,
                               QWidget *parent)
    : QDialog(parent), m_version(std::move(version)) {
    setObjectName(QStringLiteral("appAboutDialog"));
    setWindowTitle(QStringLiteral("دربارهٔ پکسال"));
    setModal(true);
    setPalette(paletteFor(theme));
    setStyleSheet(styleSheetFor(theme));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 16);
    layout->setSpacing(0);
    // The dialog is held at its layout's size hint, so the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // The icon repeats the name under it: drawn, not listed for assistive tools.
    layout->addSpacing(iconSize + 16);

    // The reserved 104 pixels above (88 for the icon plus 16) match the DecorativeImage gap of 16.
    // The icon's top lands at nameTop − 16 − 88, which is exactly where that spacing starts.
    auto *name = new QLabel(QStringLiteral("Pexal"), this);
    name->setObjectName(QStringLiteral("aboutName"));
    name->setAccessibleName(QStringLiteral("پکسال"));
    // The image is parented to the dialog, which owns it.
    new DecorativeImage(this, name, QSize(iconSize, iconSize), 16,
                        [](QPainter &p, const QRect &area, qreal) { paintRoundedIcon(p, area, 20); });
    QFont headline = font();
    headline.setPointSizeF(18);
    name->setFont(headline);
    layout->addWidget(name, 0, Qt::AlignHCenter);
    layout->addSpacing(8);

    auto *versionLabel = new QLabel(versionText(), this);
    versionLabel->setObjectName(QStringLiteral("aboutVersion"));
    versionLabel->setAccessibleName(QStringLiteral("نسخهٔ ") + m_version);
    layout->addWidget(versionLabel, 0, Qt::AlignHCenter);
    layout->addSpacing(12);

    auto *link = new QPushButton(openInNewIcon(18, theme.accentText), QString::fromUtf8(build::websiteLabel), this);
    link->setObjectName(QStringLiteral("aboutWebsite"));
    link->setFlat(true);
    link->setIconSize(QSize(18, 18));
    link->setCursor(Qt::PointingHandCursor);
    link->setAccessibleName(QStringLiteral("وب‌سایت پکسال: ") + QString::fromUtf8(build::websiteLabel));
    link->setAccessibleDescription(QStringLiteral("در مرورگر باز می‌شود"));
    // The callback is captured by value, so it lives as long as the connection. An empty one makes
    // the click do nothing.
    connect(link, &QPushButton::clicked, this, [onOpenWebsite] {
        if (onOpenWebsite)
            onOpenWebsite();
    });
    layout->addWidget(link, 0, Qt::AlignHCenter);
    layout->addSpacing(16);

    auto *buttons = new QDialogButtonBox(this);
    auto *close = buttons->addButton(QStringLiteral("Close"), QDialogButtonBox::RejectRole);
    close->setObjectName(QStringLiteral("aboutClose"));
    close->setAccessibleName(QStringLiteral("بستن"));
    close->setFlat(true);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    // Enter and Escape both close; the link is only one Tab away.
    close->setDefault(true);
    close->setFocus(Qt::OtherFocusReason);
}

QString AppAboutDialog::versionText() const { return QStringLiteral("Version ") + m_version; }

} // namespace pexal
