// The lesson player with a stored lesson of 1 GiB: the time from "پخش" to
// the lesson's first frame on screen (the first opening and later ones, each
// after a moment in the downloads window as a user takes to pick the lesson,
// while the player's page gets ready), the time a seek to the middle takes,
// and how much the process tree's own memory grows while the lesson plays.
//
// Run under Xvfb with the usual web engine flags:
//   xvfb-run -a build/bench/lesson_player_bench [--lesson FILE] [--runs N] [--play-seconds S]
//
// Without --lesson it encodes a lesson of just over 1 GiB with ffmpeg once
// (H.264 720p and AAC, the index first) and keeps it beside the program for
// later runs. The machine's load is printed with the figures.

#include "app/lessons/lesson_library.h"
#include "app/ui/components/downloads_window.h"
#include "app/ui/components/lesson_scheme_handler.h"
#include "app/ui/components/lesson_windows.h"
#include "app/ui/components/player_window.h"
#include "app/ui/theme/theme_controller.h"
#include "runtime/platform_services.h"
#include "tests/support/engine_test_home.h"
#include "tests/support/evaluate_now.h"
#include "tests/support/lesson_fixture.h"
#include "tests/support/process_footprint.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>

using namespace pexal;
using namespace pexal::test;

namespace {

constexpr qint64 gib = 1024LL * 1024 * 1024;

QString loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).section(u' ', 0, 2) : QString();
}

// 10 s of 720p near-lossless picture (about 18 MiB), repeated until the
// file passes 1 GiB, the index moved to the front as a server would have it.
QString makeLesson(const QString &path) {
    if (QFileInfo(path).size() > gib)
        return {};
    QTemporaryDir work;
    const QString clip = work.filePath("clip.mp4");
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc2=size=1280x720:rate=25:duration=10", "-f", "lavfi", "-i",
                            "sine=frequency=440:duration=10", "-c:v", "libx264", "-preset", "ultrafast", "-qp", "2",
                            "-pix_fmt", "yuv420p", "-g", "50", "-c:a", "aac", "-b:a", "128k", "-shortest", clip});
    if (!ffmpeg.waitForFinished(600000) || ffmpeg.exitCode() != 0)
        return "encoding failed: " + QString::fromLocal8Bit(ffmpeg.readAllStandardError());
    const int loops = int(gib / QFileInfo(clip).size()) + 1;
    ffmpeg.start("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-stream_loop", QString::number(loops), "-i",
                            clip, "-c", "copy", "-movflags", "+faststart", path});
    if (!ffmpeg.waitForFinished(1200000) || ffmpeg.exitCode() != 0)
        return "repeating failed: " + QString::fromLocal8Bit(ffmpeg.readAllStandardError());
    return {};
}

double median(QList<double> values) {
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values[values.size() / 2];
}

QString figures(const QList<double> &values) {
    QStringList parts;
    for (double v : values)
        parts << QString::number(v, 'f', 0);
    return QStringLiteral("median %1 ms, max %2 ms (%3)")
        .arg(median(values), 0, 'f', 0)
        .arg(values.isEmpty() ? 0 : *std::max_element(values.begin(), values.end()), 0, 'f', 0)
        .arg(parts.join(", "));
}

} // namespace

int main(int argc, char **argv) {
    FreshEngineHome home;
    registerLessonUrlScheme();
    QApplication app(argc, argv);
    QCommandLineParser options;
    options.addOption({"lesson", "A video of 1 GiB or more to use.", "file"});
    options.addOption({"runs", "Openings and seeks to time.", "count", "5"});
    options.addOption({"play-seconds", "How long to play for the memory figure.", "seconds", "60"});
    options.addHelpOption();
    options.process(app);

    QString lesson = options.value("lesson");
    if (lesson.isEmpty()) {
        lesson = QCoreApplication::applicationDirPath() + "/lesson-1gib.mp4";
        std::printf("preparing %s ...\n", qPrintable(lesson));
        std::fflush(stdout);
        if (const QString error = makeLesson(lesson); !error.isEmpty()) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
    }
    const int runs = std::max(1, options.value("runs").toInt());

    QTemporaryDir support;
    LessonLibrary library(LessonPlaces{support.path(), std::nullopt});
    const auto key = storeLesson(*library.store(), "https://cdn.example.com/c/1/long-lesson.mp4", lesson,
                                 QStringLiteral("درس طولانی"));
    if (!key) {
        std::fprintf(stderr, "could not store the lesson\n");
        return 1;
    }
    ThemeController themes(lightTheme(), darkTheme(), std::chrono::milliseconds(0));
    QWidget owner;
    auto *windows = new LessonWindows(&library, &themes, &owner);
    windows->showDownloads();
    DownloadsWindow *downloads = windows->downloadsWindow();
    QElapsedTimer waiting;
    waiting.start();
    while (downloads->lessonList()->count() < 1 && waiting.elapsed() < 10000)
        QTest::qWait(20);
    QPushButton *play = downloads->findChild<QPushButton *>("downloadsPlay");
    // A user takes a moment to pick a lesson from the list.
    constexpr int choosingMs = 1000;
    QTest::qWait(choosingMs);

    std::printf("lesson: %.2f GiB; load average before: %s\n", QFileInfo(lesson).size() / double(gib),
                qPrintable(loadAverage()));

    // "پخش" to the first frame, with the window made anew each time.
    QList<double> firstOpen;
    QList<double> reopen;
    QList<double> seeks;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer timer;
        timer.start();
        play->click();
        PlayerWindow *player = windows->playerWindow();
        QSignalSpy firstFrame(player, &PlayerWindow::firstFrameShown);
        if (!firstFrame.wait(30000)) {
            std::fprintf(stderr, "no first frame\n");
            return 1;
        }
        (run == 0 ? firstOpen : reopen).append(timer.nsecsElapsed() / 1e6);

        // A seek to the middle: from setting the position to the engine
        // having it (in the page's own clock, no round trip counted).
        const QString seek = QStringLiteral(
            "new Promise(done => { const m = document.getElementById('media'); const t = performance.now();"
            " m.addEventListener('seeked', () => done(performance.now() - t), {once: true});"
            " m.currentTime = m.duration / 2 + %1; })").arg(run * 7);
        const QString answer = awaitInPage(player->page(), seek);
        seeks.append(answer.section(':', 1).chopped(1).toDouble());

        QPointer<PlayerWindow> closing(player);
        player->close();
        while (closing)
            QTest::qWait(10);
        QTest::qWait(choosingMs);
    }
    std::printf("play to first frame, first opening: %s\n", qPrintable(figures(firstOpen)));
    std::printf("play to first frame, later openings: %s\n", qPrintable(figures(reopen)));
    std::printf("seek to the middle: %s\n", qPrintable(figures(seeks)));

    // Memory while the lesson plays, from its first frame on.
    play->click();
    PlayerWindow *player = windows->playerWindow();
    QSignalSpy firstFrame(player, &PlayerWindow::firstFrameShown);
    firstFrame.wait(30000);
    QTest::qWait(2000);
    const Footprint before = footprint();
    qint64 peak = before.ownKiB;
    const int seconds = options.value("play-seconds").toInt();
    QElapsedTimer playing;
    playing.start();
    while (playing.elapsed() < seconds * 1000) {
        QTest::qWait(1000);
        peak = std::max(peak, footprint().ownKiB);
    }
    const double position = evaluateNow(player->page(), "document.getElementById('media').currentTime").toDouble();
    const Footprint after = footprint();
    std::printf("memory while playing %d s (to %.0f s): %s at the first frame, %s after; growth %lld MiB, "
                "peak growth %lld MiB\n",
                seconds, position, qPrintable(describe(before)), qPrintable(describe(after)),
                (after.ownKiB - before.ownKiB) / 1024, (peak - before.ownKiB) / 1024);
    std::printf("load average after: %s\n", qPrintable(loadAverage()));
    return 0;
}
