#pragma once

#include <QDialog>

#include <functional>

namespace pexal {

struct AppTheme;

// The about box: icon, product name, version and the website link.
class AppAboutDialog final : public QDialog {
    Q_OBJECT
public:
    AppAboutDialog(QString version, std::function<void()> onOpenWebsite, const AppTheme &theme,
                   QWidget *parent = nullptr);

    QString versionText() const;

private:
    QString m_version;
};

} // namespace pexal
