// The floor Pexal's start-up is measured against: the smallest Qt WebEngine
// window that loads a page, with nothing else.

#include <QApplication>
#include <QUrl>
#include <QWebEngineView>

int main(int argc, char **argv) {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QWebEngineView view;
    view.resize(1152, 800);
    view.load(QUrl(QString::fromLocal8Bit(argv[argc - 1])));
    view.show();
    return app.exec();
}
