#pragma once

#include <QPointer>
#include <QWidget>

namespace pexal {

class ThemeController;

// Replaces the whole interface when the configuration cannot be loaded. No
// buttons and no retry: the user can only close the program.
class StartupFailureApp final : public QWidget {
    Q_OBJECT
public:
    explicit StartupFailureApp(QString logLocation, QWidget *parent = nullptr);

private:
    void applyTheme();
    ThemeController *m_themes;
};

} // namespace pexal
