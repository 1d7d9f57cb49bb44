/*
 * Builds the lesson scheme's addresses and reads incoming request URLs back into one of three
 * outcomes: a page resource from a fixed table, a stored lesson's key, or a refusal with a
 * one-line reason. Every address builder starts from lessonPlayerOrigin, so the page, its media
 * and its origin always share one scheme and host. classifyLessonRequest rejects on scheme, host,
 * port, user info, query and fragment before it looks at the path. It then tries the resource
 * table before the lesson prefix. The file also names the host channel after the build's
 * application identifier.
 */
#include "app/lessons/lesson_address.h"

#include <QHash>

namespace pexal {

namespace {

const QString playerHost = QStringLiteral("player");
const QString lessonPathPrefix = QStringLiteral("/lesson/");

// The page's files, by the path the page asks for. A fixed table: a path
// that is not in it names nothing.
const QHash<QString, QString> &pageResources() {
    // A function-local static, built on first use and shared by every later classification.
    static const QHash<QString, QString> table{
        {QStringLiteral("/"), QStringLiteral(":/player/player.html")},
        {QStringLiteral("/player.css"), QStringLiteral(":/player/player.css")},
        {QStringLiteral("/player.js"), QStringLiteral(":/player/player.js")},
        {QStringLiteral("/qwebchannel.js"), QStringLiteral(":/qtwebchannel/qwebchannel.js")},
        {QStringLiteral("/fonts/Vazirmatn-Regular.ttf"), QStringLiteral(":/fonts/Vazirmatn-Regular.ttf")},
        {QStringLiteral("/fonts/Vazirmatn-Medium.ttf"), QStringLiteral(":/fonts/Vazirmatn-Medium.ttf")},
        {QStringLiteral("/fonts/Vazirmatn-Bold.ttf"), QStringLiteral(":/fonts/Vazirmatn-Bold.ttf")},
    };
    return table;
}

LessonRequest refused(const QString &why) { return {LessonRequest::Kind::Refused, why}; }

} // namespace

QUrl lessonPlayerOrigin() {
    QUrl url;
    url.setScheme(QString::fromLatin1(lessonScheme));
    url.setHost(playerHost);
    return url;
}

QUrl lessonPlayerPageUrl() {
    QUrl url = lessonPlayerOrigin();
    url.setPath(QStringLiteral("/"));
    return url;
}

QUrl lessonMediaUrl(const QString &urlHash) {
    QUrl url = lessonPlayerOrigin();
    url.setPath(lessonPathPrefix + urlHash);
    return url;
}

bool isLessonKey(const QString &text) {
    // Length first, then each character: "0123456789abcdef" passes, while "0123456789ABCDEF" fails
    // on its upper-case letters.
    if (text.size() != 16)
        return false;
    for (const QChar c : text)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    return true;
}

LessonRequest classifyLessonRequest(const QUrl &url) {
    if (!url.isValid() || url.scheme() != QLatin1String(lessonScheme))
        return refused(QStringLiteral("not a lesson address"));
    if (url.host() != playerHost || url.port() != -1 || !url.userInfo().isEmpty())
        return refused(QStringLiteral("unknown host"));
    if (url.hasQuery() || url.hasFragment())
        return refused(QStringLiteral("query or fragment"));
    // The path exactly as it was sent: an encoded slash or dot never reads
    // as a separator here.
    const QString path = url.path(QUrl::FullyEncoded);
    // Exact lookup in the table, before the prefix test: "/player.js" yields ":/player/player.js";
    // "/player.js/" is not in the table and falls through to "unknown path".
    if (const auto found = pageResources().constFind(path); found != pageResources().constEnd())
        return {LessonRequest::Kind::PageResource, found.value()};
    if (path.startsWith(lessonPathPrefix)) {
        // Everything after the prefix is the key, so "/lesson/0123456789abcdef/x" gives an
        // 18-character key and is refused.
        const QString key = path.mid(lessonPathPrefix.size());
        if (isLessonKey(key))
            return {LessonRequest::Kind::Lesson, key};
        return refused(QStringLiteral("not a lesson key"));
    }
    return refused(QStringLiteral("unknown path"));
}

} // namespace pexal

#include "pexal/build_config.h"

namespace pexal {

// An application identifier "x" gives the channel name "x/lessons".
QString lessonsChannelName() { return QString::fromUtf8(build::applicationId) + QStringLiteral("/lessons"); }

} // namespace pexal
