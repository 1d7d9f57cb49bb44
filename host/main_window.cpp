#include "host/main_window.h"

#include <QGuiApplication>
#include <QIcon>
#include <QScreen>

namespace pexal {

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent) {
    setWindowTitle(QStringLiteral("Pexal"));
    setWindowIcon(QIcon(QStringLiteral(":/assets/launcher/launcher.png")));
    setMinimumSize(400, 300);
    QSize size(1280, 800);
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        size = size.boundedTo(screen->availableSize() * 0.9);
    resize(size);
}

void MainWindow::setRootWidget(QWidget *widget) {
    QWidget *previous = takeCentralWidget();
    setCentralWidget(widget);
    if (previous)
        previous->deleteLater();
}

} // namespace pexal
