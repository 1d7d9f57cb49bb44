/*
 * Builds a modal right-to-left dialog that asks whether a site may use a device resource. The
 * question is composed once from the site, wrapped as a left-to-right isolate, then a fixed verb
 * phrase, then the resource's action phrase. It is kept for question() and the accessible
 * description. resourceTitle names the resource for the window title and the heading. The allow
 * button ends the dialog with accept and the deny button with reject, so a caller reads Accepted
 * as permission granted.
 */
#include "app/ui/components/permission_dialog.h"

#include "app/ui/theme/app_theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace pexal {

namespace {

// What the site would do, completing "<site> می‌خواهد ...".
QString resourceAction(DeviceResource resource) {
    // Each listed enumerator returns its own phrase. Other, and any value outside the listed ones,
    // falls through to the generic phrase after the switch.
    switch (resource) {
    case DeviceResource::Camera: return QStringLiteral("از دوربین شما استفاده کند.");
    case DeviceResource::CameraAndMicrophone: return QStringLiteral("از دوربین و میکروفون شما استفاده کند.");
    case DeviceResource::Microphone: return QStringLiteral("از میکروفون شما استفاده کند.");
    case DeviceResource::ScreenCapture: return QStringLiteral("تصویر صفحه‌نمایش یا پنجره‌های شما را ضبط کند.");
    case DeviceResource::ScreenCaptureWithAudio:
        return QStringLiteral("تصویر و صدای صفحه‌نمایش یا پنجره‌های شما را ضبط کند.");
    case DeviceResource::Geolocation: return QStringLiteral("به موقعیت مکانی شما دسترسی داشته باشد.");
    case DeviceResource::PointerLock: return QStringLiteral("نشانگر ماوس را در اختیار بگیرد و پنهان کند.");
    case DeviceResource::Notifications: return QStringLiteral("برای شما اعلان بفرستد.");
    case DeviceResource::Other: break;
    }
    return QStringLiteral("به یکی از امکانات دستگاه شما دسترسی داشته باشد.");
}

// The site's address reads left to right inside the right-to-left sentence.
QString isolatedLeftToRight(const QString &text) {
    // U+2066 and U+2069 are the Unicode left-to-right isolate and pop-directional-isolate marks.
    // The bidirectional algorithm lays out the site between them on its own, so its dots and
    // slashes do not reorder the Persian words around it.
    return QChar(0x2066) + text + QChar(0x2069);
}

} // namespace

QString PermissionDialog::resourceTitle(DeviceResource resource) {
    // This mirrors resourceAction's cases. The fallback title is used for Other and for any
    // unlisted value.
    switch (resource) {
    case DeviceResource::Camera: return QStringLiteral("دوربین");
    case DeviceResource::CameraAndMicrophone: return QStringLiteral("دوربین و میکروفون");
    case DeviceResource::Microphone: return QStringLiteral("میکروفون");
    case DeviceResource::ScreenCapture: return QStringLiteral("ضبط صفحه‌نمایش");
    case DeviceResource::ScreenCaptureWithAudio: return QStringLiteral("ضبط تصویر و صدای صفحه‌نمایش");
    case DeviceResource::Geolocation: return QStringLiteral("موقعیت مکانی");
    case DeviceResource::PointerLock: return QStringLiteral("نشانگر ماوس");
    case DeviceResource::Notifications: return QStringLiteral("اعلان‌ها");
    case DeviceResource::Other: break;
    }
    return QStringLiteral("امکانات دستگاه");
}

PermissionDialog::PermissionDialog(DeviceResource resource, const QString &site, const AppTheme &theme,
                                   QWidget *parent)
    : QDialog(parent), m_question(isolatedLeftToRight(site) + QStringLiteral(" می‌خواهد ") + resourceAction(resource)) {
    setObjectName(QStringLiteral("permissionDialog"));
    const QString title = QStringLiteral("اجازهٔ دسترسی به ") + resourceTitle(resource);
    setWindowTitle(title);
    setModal(true);
    // With right-to-left direction, box layouts place the first widget added at the right edge.
    setLayoutDirection(Qt::RightToLeft);
    setPalette(paletteFor(theme));
    setStyleSheet(styleSheetFor(theme));
    // Read as one: its title, then the question.
    setAccessibleName(title);
    setAccessibleDescription(m_question);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 16);
    layout->setSpacing(0);
    // SetFixedSize fixes the dialog at its layout's size hint, so the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    auto *heading = new QLabel(title, this);
    heading->setObjectName(QStringLiteral("permissionTitle"));
    heading->setAccessibleName(title);
    QFont headline = font();
    // The heading is 1.3 times the dialog's point size; for example, a 10 pt font becomes 13 pt.
    headline.setPointSizeF(headline.pointSizeF() * 1.3);
    headline.setBold(true);
    heading->setFont(headline);
    layout->addWidget(heading);
    layout->addSpacing(12);

    auto *question = new QLabel(m_question, this);
    question->setObjectName(QStringLiteral("permissionQuestion"));
    question->setAccessibleName(m_question);
    question->setWordWrap(true);
    // The minimum width gives the wrapped question room before it breaks lines; with a fixed-size
    // layout this also sets the dialog's least width.
    question->setMinimumWidth(360);
    // Plain text keeps the site string from being read as rich-text markup.
    question->setTextFormat(Qt::PlainText);
    layout->addWidget(question);
    layout->addSpacing(8);

    const QString note = QStringLiteral("پاسخ شما تا بسته شدن پکسال به خاطر سپرده می‌شود.");
    auto *remembered = new QLabel(note, this);
    remembered->setObjectName(QStringLiteral("permissionNote"));
    remembered->setAccessibleName(note);
    remembered->setProperty("secondary", true);
    remembered->setWordWrap(true);
    layout->addWidget(remembered);
    layout->addSpacing(20);

    // Read and reached right to left: "don't allow" first, then "allow"
    // at the end of the row, as the affirmative button sits in this
    // desktop's dialogs.
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    // In this right-to-left row the stretch takes the right side. The two buttons therefore sit at
    // the left edge, with deny first and allow leftmost.
    buttons->addStretch(1);
    auto *deny = new QPushButton(QStringLiteral("اجازه نده"), this);
    deny->setObjectName(QStringLiteral("permissionDeny"));
    deny->setAccessibleName(QStringLiteral("اجازه نده"));
    deny->setFlat(true);
    auto *allow = new QPushButton(QStringLiteral("اجازه بده"), this);
    allow->setObjectName(QStringLiteral("permissionAllow"));
    allow->setAccessibleName(QStringLiteral("اجازه بده"));
    allow->setFlat(true);
    // These two connections are the only ways this code ends the dialog with a result; allow alone
    // yields Accepted.
    connect(deny, &QPushButton::clicked, this, &QDialog::reject);
    connect(allow, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(deny);
    buttons->addWidget(allow);
    layout->addLayout(buttons);
    // A stray Enter must not hand over the camera: refusing is the default,
    // and Enter answers with the button that has the keyboard.
    deny->setDefault(true);
    deny->setFocus(Qt::OtherFocusReason);
}

// This returns the text composed in the constructor, including the isolate marks around the site.
QString PermissionDialog::question() const { return m_question; }

} // namespace pexal
