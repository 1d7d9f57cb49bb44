#include "app/ui/components/app_about_dialog.h"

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
QPixmap roundedIcon(int size, int radius, qreal dpr) {
    const QPixmap source(QStringLiteral(":/assets/launcher/launcher.png"));
    QPixmap out(QSize(size, size) * dpr);
    out.setDevicePixelRatio(dpr);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, size, size), radius, radius);
    p.setClipPath(clip);
    p.drawPixmap(QRect(0, 0, size, size), source);
    return out;
}
} // namespace

AppAboutDialog::AppAboutDialog(QString version, std::function<void()> onOpenWebsite, const AppTheme &theme,
                               QWidget *parent)
    : QDialog(parent), m_version(std::move(version)) {
    setObjectName(QStringLiteral("appAboutDialog"));
    setWindowTitle(QStringLiteral("Pexal"));
    setModal(true);
    setPalette(paletteFor(theme));
    setStyleSheet(styleSheetFor(theme));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 16);
    layout->setSpacing(0);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    auto *icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("aboutIcon"));
    icon->setPixmap(roundedIcon(88, 20, devicePixelRatioF()));
    icon->setFixedSize(88, 88);
    layout->addWidget(icon, 0, Qt::AlignHCenter);
    layout->addSpacing(16);

    auto *name = new QLabel(QStringLiteral("Pexal"), this);
    name->setObjectName(QStringLiteral("aboutName"));
    QFont headline = font();
    headline.setPointSizeF(18);
    name->setFont(headline);
    layout->addWidget(name, 0, Qt::AlignHCenter);
    layout->addSpacing(8);

    auto *versionLabel = new QLabel(versionText(), this);
    versionLabel->setObjectName(QStringLiteral("aboutVersion"));
    layout->addWidget(versionLabel, 0, Qt::AlignHCenter);
    layout->addSpacing(12);

    auto *link = new QPushButton(openInNewIcon(18, theme.accentText), QString::fromUtf8(build::websiteLabel), this);
    link->setObjectName(QStringLiteral("aboutWebsite"));
    link->setFlat(true);
    link->setIconSize(QSize(18, 18));
    link->setCursor(Qt::PointingHandCursor);
    connect(link, &QPushButton::clicked, this, [onOpenWebsite] {
        if (onOpenWebsite)
            onOpenWebsite();
    });
    layout->addWidget(link, 0, Qt::AlignHCenter);
    layout->addSpacing(16);

    auto *buttons = new QDialogButtonBox(this);
    auto *close = buttons->addButton(QStringLiteral("Close"), QDialogButtonBox::RejectRole);
    close->setObjectName(QStringLiteral("aboutClose"));
    close->setFlat(true);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    // Enter and Escape both close; the link is only one Tab away.
    close->setDefault(true);
    close->setFocus(Qt::OtherFocusReason);
}

QString AppAboutDialog::versionText() const { return QStringLiteral("Version ") + m_version; }

} // namespace pexal
