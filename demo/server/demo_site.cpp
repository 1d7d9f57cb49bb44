#include "demo/server/demo_site.h"

#include "demo/server/loopback_http_server.h"
#include "demo/server/tone_wav.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

#include <memory>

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

// A small right-to-left page listing the fields of a posted form, so a test or
// a person can see exactly which body reached the server.
QByteArray echoFormPage(const LoopbackRequest &request) {
    QString rows;
    const bool isForm = request.header("Content-Type").startsWith("application/x-www-form-urlencoded");
    if (isForm) {
        // Form encoding writes spaces as '+'; QUrlQuery leaves them alone.
        QByteArray body = request.body;
        body.replace('+', ' ');
        const QUrlQuery query(QString::fromUtf8(body));
        for (const auto &[key, value] : query.queryItems(QUrl::FullyDecoded))
            rows += QStringLiteral("<tr><th>%1</th><td>%2</td></tr>\n")
                        .arg(key.toHtmlEscaped(), value.toHtmlEscaped());
    }
    if (rows.isEmpty())
        rows = QStringLiteral("<tr><td colspan=\"2\">فیلدی دریافت نشد.</td></tr>\n");

    // One pass of arg() fills all three slots, so posted text that looks like a
    // slot marker stays text.
    static const QString page = QStringLiteral(R"(<!doctype html>
<html lang="fa" dir="rtl">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<link rel="icon" href="/logo.svg" type="image/svg+xml">
<title>فرم دریافت شد | پکسال</title>
<link rel="stylesheet" href="/style.css">
</head>
<body>
<div id="root">
<header class="site-header">
<a class="brand" href="/"><img src="/logo.svg" alt="" width="32" height="32"><span>پکسال</span></a>
</header>
<main class="page">
<section class="panel">
<h1>فرم دریافت شد</h1>
<p>روش: <bdi dir="ltr">%1</bdi></p>
<table class="echo">
%2</table>
<h2>متن خام درخواست</h2>
<pre id="raw-body" dir="ltr">%3</pre>
<p><a href="/">بازگشت به صفحهٔ اصلی</a></p>
</section>
</main>
</div>
</body>
</html>
)");
    return page
        .arg(QString::fromLatin1(request.method).toHtmlEscaped(), rows,
             QString::fromUtf8(request.body).toHtmlEscaped())
        .toUtf8();
}

} // namespace

void installDemoSite(LoopbackHttpServer &server, const DemoSiteOptions &options) {
    server.setStaticRoot(options.webRoot);
    if (!options.fontsDir.isEmpty() && QDir(options.fontsDir).exists())
        server.mount("/fonts/", options.fontsDir);

    // The build number can be raised while a client runs (POST to
    // /demo/raise-build), so the client's refresh on a new build can be seen.
    auto build = std::make_shared<int>(options.buildNumber);
    // The client polls this to notice new builds; a cached copy would hide them.
    server.route("/version.json", [build](const LoopbackRequest &) {
        const QByteArray version =
            QJsonDocument(QJsonObject{{QStringLiteral("buildNumber"), *build}}).toJson(QJsonDocument::Compact);
        return LoopbackResponse::ok(version, "application/json").withHeader("Cache-Control", "no-store");
    });
    server.route("/demo/raise-build", [build](const LoopbackRequest &request) {
        if (request.method != "POST")
            return LoopbackResponse::status(405, "Method Not Allowed").withHeader("Allow", "POST");
        ++*build;
        return LoopbackResponse::ok(QByteArray::number(*build) + '\n', "text/plain; charset=utf-8");
    });

    // Where the native sign-in hands the account back to the web application.
    server.route("/auth/google/callback",
                 LoopbackResponse::file(options.webRoot + QStringLiteral("/auth-callback.html"))
                     .withHeader("Cache-Control", "no-store"));

    server.route("/echo-form",
                 [](const LoopbackRequest &request) { return LoopbackResponse::ok(echoFormPage(request)); });

    // Lessons come at a slow line's pace (80 KB/s, faster than they play), so
    // a download shows its progress for a few seconds.
    for (const Tone &tone : kLessonTones) {
        server.route(tone.path, LoopbackResponse::trickle(makeToneWav(tone.frequencyHz, tone.durationMs), 16 * 1024,
                                                          200, LoopbackResponse::contentTypeFor(tone.path)));
    }
}

} // namespace pexal
