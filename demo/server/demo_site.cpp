#include "demo/server/demo_site.h"

#include "demo/server/loopback_http_server.h"
#include "demo/server/tone_wav.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

namespace pexal {

namespace {

struct Tone {
    const char *path;
    double frequencyHz;
    int durationMs;
};

// One generated tone per lesson card of the demo page.
constexpr Tone kLessonTones[] = {
    {"/media/lesson-1.wav", 440.0, 6000},
    {"/media/lesson-2.wav", 523.25, 8000},
    {"/media/lesson-3.wav", 659.25, 10000},
};

QByteArray escaped(const QString &text) {
    return text.toHtmlEscaped().toUtf8();
}

// A small right-to-left page listing the fields of a posted form, so a test or
// a person can see exactly which body reached the server.
QByteArray echoFormPage(const LoopbackRequest &request) {
    QByteArray rows;
    const bool isForm = request.header("Content-Type").startsWith("application/x-www-form-urlencoded");
    if (isForm) {
        // Form encoding writes spaces as '+'; QUrlQuery leaves them alone.
        QByteArray body = request.body;
        body.replace('+', ' ');
        const QUrlQuery query(QString::fromUtf8(body));
        for (const auto &[key, value] : query.queryItems(QUrl::FullyDecoded))
            rows += "<tr><th>" + escaped(key) + "</th><td>" + escaped(value) + "</td></tr>\n";
    }
    if (rows.isEmpty())
        rows = "<tr><td colspan=\"2\">فیلدی دریافت نشد.</td></tr>\n";

    return "<!doctype html>\n<html lang=\"fa\" dir=\"rtl\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<link rel=\"icon\" href=\"data:,\">\n"
           "<title>فرم دریافت شد | پکسال</title>\n<link rel=\"stylesheet\" href=\"/style.css\">\n</head>\n"
           "<body>\n<div id=\"root\">\n<header class=\"site-header\"><div "
           "class=\"brand\">پکسال</div></header>\n"
           "<main class=\"page\">\n<section class=\"panel\">\n<h1>فرم دریافت شد</h1>\n"
           "<p>روش: <bdi dir=\"ltr\">" +
           escaped(QString::fromLatin1(request.method)) +
           "</bdi></p>\n"
           "<table class=\"echo\">\n" +
           rows +
           "</table>\n"
           "<h2>متن خام درخواست</h2>\n<pre id=\"raw-body\" dir=\"ltr\">" +
           escaped(QString::fromUtf8(request.body)) +
           "</pre>\n"
           "<p><a href=\"/\">بازگشت به صفحهٔ اصلی</a></p>\n</section>\n</main>\n</div>\n</body>\n</html>\n";
}

} // namespace

void installDemoSite(LoopbackHttpServer &server, const DemoSiteOptions &options) {
    server.setStaticRoot(options.webRoot);
    if (!options.fontsDir.isEmpty() && QDir(options.fontsDir).exists())
        server.mount("/fonts/", options.fontsDir);

    const QByteArray version =
        QJsonDocument(QJsonObject{{QStringLiteral("buildNumber"), options.buildNumber}})
            .toJson(QJsonDocument::Compact);
    // The client polls this to notice new builds; a cached copy would hide them.
    server.route("/version.json",
                 LoopbackResponse::ok(version, "application/json").withHeader("Cache-Control", "no-store"));

    server.route("/echo-form",
                 [](const LoopbackRequest &request) { return LoopbackResponse::ok(echoFormPage(request)); });

    for (const Tone &tone : kLessonTones) {
        server.route(tone.path, LoopbackResponse::ok(makeToneWav(tone.frequencyHz, tone.durationMs),
                                                     LoopbackResponse::contentTypeFor(tone.path)));
    }
}

} // namespace pexal
