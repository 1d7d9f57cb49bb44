// The floor Pexal's start-up is measured against: the smallest Qt WebEngine
// window that loads a page, with nothing else. With PEXAL_STARTUP_TRACE set
// it leaves the same kind of marks as Pexal, for the start-up benchmark's
// timeline.

#include <QApplication>
#include <QUrl>
#include <QWebEngineView>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

void mark(const char *what) {
    static std::FILE *file = [] {
        const char *path = std::getenv("PEXAL_STARTUP_TRACE");
        return path && *path ? std::fopen(path, "a") : nullptr;
    }();
    if (!file)
        return;
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    std::fprintf(file, "%lld %s\n", static_cast<long long>(now.count()), what);
    std::fflush(file);
}

} // namespace

int main(int argc, char **argv) {
    mark("main");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    mark("application");
    QWebEngineView view;
    mark("view-created");
    view.resize(1152, 800);
    QObject::connect(&view, &QWebEngineView::loadStarted, [] { mark("navigation-started"); });
    QObject::connect(&view, &QWebEngineView::loadFinished, [] { mark("load-stopped"); });
    view.load(QUrl(QString::fromLocal8Bit(argv[argc - 1])));
    mark("load-requested");
    view.show();
    mark("window-shown");
    return app.exec();
}
