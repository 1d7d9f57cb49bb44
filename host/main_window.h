#pragma once

#include "runtime/platform_services.h"

#include <QMainWindow>

namespace pexal {

// The one main window. App's screens fill its content; closing it ends the program.
class MainWindow final : public QMainWindow, public RootView {
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);

    void setRootWidget(QWidget *widget) override;
    QWidget *window() override { return this; }
};

} // namespace pexal
