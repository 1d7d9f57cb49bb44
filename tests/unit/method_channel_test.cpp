// The value codec, the method envelopes, the in-process messenger and the
// method channel between host and App.

#include "runtime/binary_messenger.h"
#include "runtime/method_channel.h"
#include "runtime/standard_codec.h"
#include "tests/support/coro_test.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QDateTime>
#include <QDebug>
#include <QObject>
#include <QTest>
#include <QUrl>
#include <bit>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

using namespace pexal;
using namespace std::chrono_literals;
using pexal::test::CoroResult;

namespace {

// Equality that also demands the same type at every level (an int32 and an
// int64 of the same value are different encodings) and the same bits for
// doubles (so NaN and -0.0 are checked too).
bool sameValue(const QVariant &a, const QVariant &b) {
    // The types are checked first because QVariant's == would otherwise treat an int 5 and a
    // qlonglong 5 as equal.
    if (a.metaType() != b.metaType())
        return false;
    switch (a.metaType().id()) {
    // Two null variants hold no value, so matching types is enough.
    case QMetaType::UnknownType:
        return true;
    case QMetaType::Double:
        // The bits are compared because under == NaN never equals itself and -0.0 equals 0.0,
        // which would make those round-trip rows fail, or pass, for the wrong reason.
        return std::bit_cast<quint64>(a.toDouble()) == std::bit_cast<quint64>(b.toDouble());
    case QMetaType::QVariantList: {
        const QVariantList left = a.toList(), right = b.toList();
        if (left.size() != right.size())
            return false;
        for (qsizetype i = 0; i < left.size(); ++i) {
            if (!sameValue(left[i], right[i]))
                return false;
        }
        return true;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap left = a.toMap(), right = b.toMap();
        // QVariantMap keeps its keys sorted, so equal key lists mean the same key set whatever the
        // insertion order.
        if (left.keys() != right.keys())
            return false;
        for (auto it = left.cbegin(); it != left.cend(); ++it) {
            if (!sameValue(it.value(), right.value(it.key())))
                return false;
        }
        return true;
    }
    default:
        // Once the types match, the remaining types (bool, int, qlonglong, QString, QByteArray)
        // compare by QVariant equality.
        return a == b;
    }
}

QString show(const QVariant &value) {
    QString text;
    QDebug(&text) << value;
    // The text is capped at 300 characters so that rows holding 65536-byte values keep their
    // failure messages readable.
    return text.size() > 300 ? text.left(300) + QStringLiteral("...") : text;
}

QByteArray hex(const char *text) {
    return QByteArray::fromHex(text);
}

// A failed encode becomes an empty array, so that _data functions can build rows without
// branching.
QByteArray valueOrEmpty(const Expected<QByteArray> &encoded) {
    return encoded ? encoded.value() : QByteArray();
}

// A message exercising every type, size prefixes of one and three bytes, a
// double after an odd offset, and nesting.
QVariant richValue() {
    return QVariantMap{
        {QStringLiteral("bytes"), QByteArray(300, '\x01')},
        {QStringLiteral("double"), 2.5},
        {QStringLiteral("int64"), qlonglong(1) << 40},
        {QStringLiteral("list"),
         QVariantList{QVariant(), true, false, -7, QStringLiteral("سلام"), QVariantList{}}},
        {QStringLiteral("long"), QString(300, QLatin1Char('z'))},
        {QStringLiteral("nested"),
         QVariantMap{{QStringLiteral("m"), QVariantList{1.0, QVariantMap{}, QByteArray()}}}},
    };
}

// Open once, and stays open: whoever waits after the opening passes at once.
class Latch final : public QObject {
    Q_OBJECT
public:
    bool isOpen() const { return m_open; }
    // m_open is set before the signal is emitted, so a waiter resumed by opened(), or one that
    // arrives later, finds the latch open.
    void open() {
        m_open = true;
        Q_EMIT opened();
    }
    // Checking m_open first means a wait that starts after open() does not hang waiting for a
    // signal that has already been emitted.
    QCoro::Task<> wait() {
        if (!m_open)
            co_await qCoro(this, &Latch::opened);
    }
Q_SIGNALS:
    void opened();

private:
    bool m_open = false;
};

const QString kChannel = QStringLiteral("ir.pexal.test/deep_link");

// Lets every queued delivery and reply run.
void drainEvents() {
    // Each processEvents pass runs what is queued at that moment. A delivery posts its reply as a
    // further event, so several passes are needed; five is a fixed count, not a wait until the
    // queue is idle.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

} // namespace

class MethodChannelTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // QtTest calls each _data slot first to fill its rows, then runs the matching slot once per
    // row.
    void roundTrip_data();
    void roundTrip();
    void exactLayout_data();
    void exactLayout();
    void unsupportedValuesRefused_data();
    void unsupportedValuesRefused();
    void malformedRejected_data();
    void malformedRejected();
    void everyTruncationRejected();
    void nestingLimit();
    void envelopeRoundTrip_data();
    void envelopeRoundTrip();

    // These channel-level tests run coroutine scenarios through RUN_CORO. The tests from
    // droppedReplyAnswersEmpty on drive BinaryMessenger directly and wait with the QTRY macros.
    void asyncHandlerAnswersLater();
    void concurrentCallsKeepTheirAnswers();
    void missingHandlerAnswersNotImplemented_data();
    void missingHandlerAnswersNotImplemented();
    void errorResultReachesCaller();
    void throwingHandlerAnswersError_data();
    void throwingHandlerAnswersError();
    void badMessagesBecomeErrors();

    void droppedReplyAnswersEmpty();
    void onlyFirstReplyCounts();
    void nothingDeliveredToClosedEnd();
    void noReplyAfterSenderClosed();
    void destroyedContextsSilenceHandlerAndReply();
};

void MethodChannelTest::roundTrip_data() {
    QTest::addColumn<QVariant>("input");
    QTest::addColumn<QVariant>("expected");

    // same adds a row whose decoded value must equal the input exactly, type included.
    const auto same = [](const char *name, const QVariant &value) { QTest::newRow(name) << value << value; };
    constexpr qint32 i32min = std::numeric_limits<qint32>::min();
    constexpr qint32 i32max = std::numeric_limits<qint32>::max();
    constexpr qint64 i64min = std::numeric_limits<qint64>::min();
    constexpr qint64 i64max = std::numeric_limits<qint64>::max();

    same("null", QVariant());
    // A nullptr variant has its own type, yet it is sent as null and comes back as an invalid
    // QVariant.
    QTest::newRow("nullptr") << QVariant::fromValue(nullptr) << QVariant();
    same("true", true);
    same("false", false);
    same("int zero", 0);
    same("int -1", -1);
    same("int32 min", i32min);
    same("int32 max", i32max);
    // Values just outside the int32 range must take the int64 form. Values inside it come back as
    // int, as the narrowing row shows.
    same("int64 just above int32", qlonglong(i32max) + 1);
    same("int64 just below int32", qlonglong(i32min) - 1);
    same("int64 min", qlonglong(i64min));
    same("int64 max", qlonglong(i64max));
    // A qlonglong that fits in 32 bits is sent in the int32 form, so -5 decodes as int.
    QTest::newRow("small int64 narrows") << QVariant(qlonglong(-5)) << QVariant(-5);
    // Unsigned values that fit in int64 come back as qlonglong. A uint64 above the int64 maximum
    // is refused in unsupportedValuesRefused.
    QTest::newRow("uint32 max widens") << QVariant(std::numeric_limits<quint32>::max())
                                       << QVariant(qlonglong(std::numeric_limits<quint32>::max()));
    QTest::newRow("uint64 at int64 max") << QVariant(qulonglong(i64max)) << QVariant(qlonglong(i64max));
    same("double", 1.5);
    // Because sameValue compares bits, these rows check that the sign of zero, the NaN bits,
    // infinities and denormals all survive.
    same("double negative zero", -0.0);
    same("double NaN", std::numeric_limits<double>::quiet_NaN());
    same("double infinity", -std::numeric_limits<double>::infinity());
    same("double denormal", std::numeric_limits<double>::denorm_min());
    same("double max", std::numeric_limits<double>::max());
    // 0.25 is exact in float, so widening it loses nothing and the double matches bit for bit.
    QTest::newRow("float widens") << QVariant(0.25f) << QVariant(0.25);
    same("empty string", QString(QLatin1String("")));
    same("string", QStringLiteral("hello"));
    same("Persian", QStringLiteral("دانلود دوره‌های پکسال ۱۲۳"));
    same("outside the BMP", QStringLiteral("a\U0001F600b"));
    // A leading byte-order mark must be kept as a character, not stripped during the UTF-8
    // conversion.
    same("leading byte-order mark", QStringLiteral("\uFEFFtext"));
    // An embedded NUL must not end the string early.
    same("embedded NUL", QString(QStringLiteral("a")) + QChar(0) + QStringLiteral("b"));
    // 253 and 254 straddle the limit of the one-byte size, and 65535 and 65536 the limit of the
    // two-byte size, as the bytes rows of exactLayout show.
    for (const int length : {253, 254, 65535, 65536}) {
        const QByteArray tag = QByteArray::number(length);
        QTest::newRow(("string of " + tag).constData())
            << QVariant(QString(length, QLatin1Char('s'))) << QVariant(QString(length, QLatin1Char('s')));
        QTest::newRow(("bytes of " + tag).constData())
            << QVariant(QByteArray(length, '\xff')) << QVariant(QByteArray(length, '\xff'));
    }
    // 127 two-byte letters: 127 characters but 254 bytes on the wire.
    same("Persian over the one-byte size", QString(127, QChar(0x0633)));
    same("empty bytes", QByteArray());
    same("bytes with zeros", QByteArray("\x00\x01\x00\xfe", 4));
    same("empty list", QVariantList());
    same("mixed list",
         QVariantList{QVariant(), 1, qlonglong(1) << 33, 2.0, QStringLiteral("x"), QByteArray("y")});
    QVariantList longList;
    for (int i = 0; i < 300; ++i)
        longList.append(i);
    same("list of 300", longList);
    // A QStringList has no wire type of its own and comes back as a list of strings.
    QTest::newRow("string list") << QVariant(QStringList{QStringLiteral("a"), QStringLiteral("ب")})
                                 << QVariant(QVariantList{QStringLiteral("a"), QStringLiteral("ب")});
    same("empty map", QVariantMap());
    // An empty key with a null value must survive alongside non-Latin keys.
    same("map with Persian keys",
         QVariantMap{{QStringLiteral("نام"), QStringLiteral("پکسال")}, {QStringLiteral(""), QVariant()}});
    same("nested",
         QVariantList{QVariantMap{{QStringLiteral("l"), QVariantList{QVariantList{QVariantMap{}}}}}});
    same("rich", richValue());
    // The string before the double moves it to every offset modulo 8.
    for (int length = 0; length < 8; ++length) {
        const QVariant value = QVariantList{QString(length, QLatin1Char('p')), 1.25, QVariantList{1.0}};
        QTest::newRow(qPrintable(QStringLiteral("double after %1-byte string").arg(length)))
            << value << value;
    }
}

void MethodChannelTest::roundTrip() {
    QFETCH(QVariant, input);
    QFETCH(QVariant, expected);
    // Both encode and decode must succeed before the values are compared, and the error text is
    // printed if either fails.
    const auto encoded = StandardMessageCodec::encode(input);
    QVERIFY2(encoded, qPrintable(encoded.error()));
    const auto decoded = StandardMessageCodec::decode(encoded.value());
    QVERIFY2(decoded, qPrintable(decoded.error()));
    QVERIFY2(
        sameValue(decoded.value(), expected),
        qPrintable(QStringLiteral("decoded %1, expected %2").arg(show(decoded.value()), show(expected))));
}

void MethodChannelTest::exactLayout_data() {
    QTest::addColumn<QByteArray>("actual");
    QTest::addColumn<QByteArray>("expected");

    // A failed encode becomes an empty array, so such a row fails at the comparison rather than
    // inside the _data slot.
    const auto value = [](const QVariant &v) { return valueOrEmpty(StandardMessageCodec::encode(v)); };
    QTest::newRow("null") << value(QVariant()) << hex("00");
    QTest::newRow("true") << value(true) << hex("01");
    QTest::newRow("false") << value(false) << hex("02");
    QTest::newRow("int32 little-endian") << value(0x01020304) << hex("0304030201");
    QTest::newRow("int32 negative") << value(-2) << hex("03feffffff");
    QTest::newRow("int64") << value(qlonglong(0x80000000LL)) << hex("040000008000000000");
    // Pad bytes follow the double's type byte so that its eight bytes start at an offset divisible
    // by 8, counted from the start of the whole message.
    QTest::newRow("double aligned to 8") << value(1.0) << hex("0600000000000000000000000000f03f");
    QTest::newRow("double after 7 bytes needs one pad byte")
        << value(QVariantList{QStringLiteral("ab"), 1.0}) << hex("0c02070261620600000000000000f03f");
    QTest::newRow("UTF-8 string") << value(QStringLiteral("hé")) << hex("070368c3a9");
    // Only the type and size bytes are compared. 127 two-byte letters make 254 bytes, which is
    // past the one-byte size form.
    QTest::newRow("Persian size counts bytes")
        << value(QString(127, QChar(0x0633))).left(4) << hex("07fefe00");
    QTest::newRow("bytes 253: one-byte size") << value(QByteArray(253, 'x')).left(2) << hex("08fd");
    QTest::newRow("bytes 254: two-byte size") << value(QByteArray(254, 'x')).left(4) << hex("08fefe00");
    QTest::newRow("bytes 65535: two-byte size") << value(QByteArray(65535, 'x')).left(4) << hex("08feffff");
    QTest::newRow("bytes 65536: four-byte size")
        << value(QByteArray(65536, 'x')).left(6) << hex("08ff00000100");
    QTest::newRow("list") << value(QVariantList{1, QStringLiteral("a")}) << hex("0c020301000000070161");
    QTest::newRow("map") << value(QVariantMap{{QStringLiteral("a"), QVariant()}}) << hex("0d0107016100");

    // A method call is the name as a string value followed by the arguments value, and null
    // arguments still take one byte.
    QTest::newRow("method call") << valueOrEmpty(StandardMethodCodec::encodeMethodCall(
                                        {QStringLiteral("reloadWebView"), QVariant()}))
                                 << (hex("070d") + "reloadWebView" + hex("00"));
    // A success envelope is a 0 byte followed by the encoded result value.
    QTest::newRow("success envelope")
        << valueOrEmpty(StandardMethodCodec::encodeSuccessEnvelope(true)) << hex("0001");
    // The envelope byte counts towards the alignment of the double.
    QTest::newRow("success envelope with double")
        << valueOrEmpty(StandardMethodCodec::encodeSuccessEnvelope(1.0))
        << hex("0006000000000000000000000000f03f");
    // An error envelope is a 1 byte followed by the code, the message and the details. A null
    // QString message is written as null, not as an empty string.
    QTest::newRow("error envelope with null message")
        << valueOrEmpty(StandardMethodCodec::encodeErrorEnvelope(QStringLiteral("E"), QString(), QVariant()))
        << hex("010701450000");
    QTest::newRow("error envelope with message and details")
        << valueOrEmpty(StandardMethodCodec::encodeErrorEnvelope(QStringLiteral("E"), QStringLiteral("m"), 7))
        << hex("0107014507016d0307000000");
    // Not implemented is an empty reply with no envelope byte at all, which is also what the
    // messenger tests below get from an unanswered or undelivered message.
    QTest::newRow("not implemented is empty")
        << valueOrEmpty(StandardMethodCodec::encodeResult(MethodResult::notImplemented())) << QByteArray();
}

void MethodChannelTest::exactLayout() {
    QFETCH(QByteArray, actual);
    QFETCH(QByteArray, expected);
    // The bytes are compared as spaced hex text so that a mismatch shows which byte differs.
    QCOMPARE(actual.toHex(' '), expected.toHex(' '));
}

void MethodChannelTest::unsupportedValuesRefused_data() {
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("typeName");
    QTest::newRow("url") << QVariant(QUrl(QStringLiteral("https://example.org"))) << QStringLiteral("QUrl");
    QTest::newRow("date") << QVariant(QDateTime::currentDateTimeUtc()) << QStringLiteral("QDateTime");
    // Unsupported values are found at any depth, and the error names the offending type.
    QTest::newRow("inside a map in a list")
        << QVariant(QVariantList{1, QVariantMap{{QStringLiteral("u"), QUrl()}}}) << QStringLiteral("QUrl");
    // For a uint64 too large for int64, the error carries the number itself instead of a type
    // name.
    QTest::newRow("uint64 beyond int64")
        << QVariant(std::numeric_limits<qulonglong>::max()) << QStringLiteral("18446744073709551615");
}

void MethodChannelTest::unsupportedValuesRefused() {
    QFETCH(QVariant, value);
    QFETCH(QString, typeName);
    const auto encoded = StandardMessageCodec::encode(value);
    QVERIFY(!encoded);
    QVERIFY2(encoded.error().contains(typeName), qPrintable(encoded.error()));
    // The same refusal reaches a method call's arguments.
    QVERIFY(!StandardMethodCodec::encodeMethodCall({QStringLiteral("m"), value}));
}

enum class Decoder { Value, Call, Envelope };
// Q_DECLARE_METATYPE lets these types live in a QVariant and so serve as QtTest data columns.
Q_DECLARE_METATYPE(Decoder)
Q_DECLARE_METATYPE(pexal::MethodResult)

void MethodChannelTest::malformedRejected_data() {
    QTest::addColumn<Decoder>("decoder");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("reason");

    // reason need only be a substring of the error, so the decoder may add context around it.
    const auto row = [](const char *name, Decoder decoder, const QByteArray &message, const char *reason) {
        QTest::newRow(name) << decoder << message << QString::fromUtf8(reason);
    };
    row("empty value", Decoder::Value, QByteArray(), "truncated");
    row("unknown type 5", Decoder::Value, hex("05"), "unknown type");
    row("typed list type 9", Decoder::Value, hex("0900"), "unknown type");
    row("type 255", Decoder::Value, hex("ff"), "unknown type");
    row("short int32", Decoder::Value, hex("030100"), "truncated");
    row("short int64", Decoder::Value, hex("0401000000"), "truncated");
    // The alignment padding counts among the bytes that must be present: a message cut inside the
    // padding or just after it is truncated.
    row("double without its padding", Decoder::Value, hex("060000"), "truncated");
    row("double cut after padding", Decoder::Value, hex("0600000000000000000000f03f"), "truncated");
    row("string longer than the message", Decoder::Value, hex("070561"), "truncated");
    row("two-byte size cut", Decoder::Value, hex("07fe01"), "truncated");
    // A size or count larger than the bytes that are left is reported as truncation, however large
    // it is.
    row("four-byte size of 4 GiB", Decoder::Value, hex("08ffffffffff00"), "truncated");
    row("list claiming 2^31 elements", Decoder::Value, hex("0cff0000008000"), "truncated");
    row("map claiming more entries than bytes", Decoder::Value, hex("0d0500"), "truncated");
    // Map keys must be strings, so an int key or a null key is refused.
    row("map with an int key", Decoder::Value, hex("0d01030100000000"), "not a string");
    row("map with a null key", Decoder::Value, hex("0d010000"), "not a string");
    row("invalid UTF-8", Decoder::Value, hex("0701ff"), "UTF-8");
    // Overlong forms and UTF-16 surrogates written as UTF-8 are not valid UTF-8 and must be
    // refused rather than decoded.
    row("overlong UTF-8", Decoder::Value, hex("0702c080"), "UTF-8");
    row("encoded surrogate", Decoder::Value, hex("0703eda080"), "UTF-8");
    // A complete value followed by more bytes is an error, because the whole message must be used.
    row("trailing byte", Decoder::Value, hex("0000"), "unexpected bytes");
    // A call needs both the name value and the arguments value.
    row("call without arguments", Decoder::Call, hex("070161"), "truncated");
    row("call named by an int", Decoder::Call, hex("030100000000"), "not a string");
    row("call with trailing byte", Decoder::Call, hex("0701610000"), "unexpected bytes");
    // Only the envelope kinds 0 (success) and 1 (error) exist.
    row("unknown envelope", Decoder::Envelope, hex("0200"), "envelope");
    row("success without value", Decoder::Envelope, hex("00"), "truncated");
    row("success with trailing byte", Decoder::Envelope, hex("000101"), "unexpected bytes");
    row("error code not a string", Decoder::Envelope, hex("01000000"), "not a string");
    // An error message must be a string or null, and "neither" comes from the error text for this
    // rule.
    row("error message an int", Decoder::Envelope, hex("01070145030100000000"), "neither");
    // An error envelope needs its details value, even when the details are null.
    row("error without details", Decoder::Envelope, hex("0107014500"), "truncated");
}

void MethodChannelTest::malformedRejected() {
    QFETCH(Decoder, decoder);
    QFETCH(QByteArray, message);
    QFETCH(QString, reason);
    QString error;
    switch (decoder) {
    case Decoder::Value:
        error = StandardMessageCodec::decode(message).error();
        break;
    case Decoder::Call:
        error = StandardMethodCodec::decodeMethodCall(message).error();
        break;
    case Decoder::Envelope:
        error = StandardMethodCodec::decodeEnvelope(message).error();
        break;
    }
    QVERIFY2(error.contains(reason), qPrintable(QStringLiteral("error was: '%1'").arg(error)));
}

void MethodChannelTest::everyTruncationRejected() {
    // The same rich value is encoded four ways: bare, as call arguments, and inside both kinds of
    // envelope.
    const QByteArray value = valueOrEmpty(StandardMessageCodec::encode(richValue()));
    const QByteArray call =
        valueOrEmpty(StandardMethodCodec::encodeMethodCall({QStringLiteral("onDeepLink"), richValue()}));
    const QByteArray success = valueOrEmpty(StandardMethodCodec::encodeSuccessEnvelope(richValue()));
    const QByteArray error = valueOrEmpty(
        StandardMethodCodec::encodeErrorEnvelope(QStringLiteral("E"), QStringLiteral("m"), richValue()));
    // This checks that the message is large enough to contain the three-byte size forms of
    // richValue.
    QVERIFY(value.size() > 700);
    // The full messages must decode, so that every failure in the loops below comes from
    // truncation alone.
    QVERIFY(StandardMessageCodec::decode(value));
    QVERIFY(StandardMethodCodec::decodeMethodCall(call));
    QVERIFY(StandardMethodCodec::decodeEnvelope(success));
    QVERIFY(StandardMethodCodec::decodeEnvelope(error));

    // Every proper prefix, cut at each byte from 0 up to one short of the whole, must be refused.
    for (qsizetype length = 0; length < value.size(); ++length)
        QVERIFY2(!StandardMessageCodec::decode(value.left(length)), qPrintable(QString::number(length)));
    for (qsizetype length = 0; length < call.size(); ++length)
        QVERIFY2(!StandardMethodCodec::decodeMethodCall(call.left(length)),
                 qPrintable(QString::number(length)));
    // Length 0 is the valid "not implemented" reply.
    for (qsizetype length = 1; length < success.size(); ++length)
        QVERIFY2(!StandardMethodCodec::decodeEnvelope(success.left(length)),
                 qPrintable(QString::number(length)));
    for (qsizetype length = 1; length < error.size(); ++length)
        QVERIFY2(!StandardMethodCodec::decodeEnvelope(error.left(length)),
                 qPrintable(QString::number(length)));
}

void MethodChannelTest::nestingLimit() {
    // Builds depth nested one-element lists with a null inside the innermost.
    const auto nested = [](int depth) {
        QByteArray message;
        for (int i = 0; i < depth; ++i)
            message += hex("0c01");
        return message + hex("00");
    };
    // Exactly kMaxDepth levels decode, and one more level is refused.
    QVERIFY(StandardMessageCodec::decode(nested(StandardMessageCodec::kMaxDepth)));
    QVERIFY(!StandardMessageCodec::decode(nested(StandardMessageCodec::kMaxDepth + 1)));
    // Deep enough to overflow the stack if the decoder recursed without a limit.
    QVERIFY(StandardMessageCodec::decode(nested(1'000'000)).error().contains(QStringLiteral("nesting")));
}

void MethodChannelTest::envelopeRoundTrip_data() {
    QTest::addColumn<MethodResult>("result");
    QTest::newRow("success null") << MethodResult::success();
    QTest::newRow("success value") << MethodResult::success(richValue());
    QTest::newRow("error with null message") << MethodResult::error(QStringLiteral("E"));
    QTest::newRow("error with empty message") << MethodResult::error(QStringLiteral("E"), QStringLiteral(""));
    QTest::newRow("error with details")
        << MethodResult::error(QStringLiteral("خطا"), QStringLiteral("پیام"), QVariantList{1, 2.5});
    QTest::newRow("not implemented") << MethodResult::notImplemented();
}

void MethodChannelTest::envelopeRoundTrip() {
    QFETCH(MethodResult, result);
    const auto encoded = StandardMethodCodec::encodeResult(result);
    QVERIFY2(encoded, qPrintable(encoded.error()));
    const auto decoded = StandardMethodCodec::decodeEnvelope(encoded.value());
    QVERIFY2(decoded, qPrintable(decoded.error()));
    // The kind, value, code and message must all survive the round trip.
    QCOMPARE(decoded->kind(), result.kind());
    QVERIFY(sameValue(decoded->value(), result.value()));
    QCOMPARE(decoded->errorCode(), result.errorCode());
    QCOMPARE(decoded->errorMessage(), result.errorMessage());
    // A null message and an empty one compare equal as QString, so nullness is checked separately.
    QCOMPARE(decoded->errorMessage().isNull(), result.errorMessage().isNull());
}

namespace {

QCoro::Task<CoroResult> asyncHandlerAnswersLaterScenario() {
    // Each scenario gets a fresh pair of connected ends, with a channel of the same name on each:
    // host calls and app answers.
    auto ends = BinaryMessenger::createPair();
    MethodChannel host(kChannel, ends.host);
    MethodChannel app(kChannel, ends.app);
    Latch entered, release;
    MethodCall seen;
    // The handler records the call, opens entered, then suspends on release, so the test can hold
    // back the reply while it checks that the caller is still waiting.
    app.setMethodCallHandler([&](MethodCall call) -> QCoro::Task<MethodResult> {
        seen = call;
        entered.open();
        co_await release.wait();
        co_return MethodResult::success(QVariantList{call.arguments, true});
    });

    const QVariant arguments =
        QVariantMap{{QStringLiteral("link"), QStringLiteral("pexal://app/دوره")}, {QStringLiteral("n"), 1.5}};
    auto pending = host.invokeMethod(QStringLiteral("onDeepLink"), arguments);
    // Delivery is queued: nothing has reached the handler inside the call.
    CO_VERIFY(!entered.isOpen());
    co_await entered.wait();
    CO_COMPARE(seen.method, QStringLiteral("onDeepLink"));
    CO_VERIFY(sameValue(seen.arguments, arguments));
    // Ten milliseconds of event loop without release must leave the call unanswered.
    co_await QCoro::sleepFor(10ms);
    CO_VERIFY(!pending.isReady());

    release.open();
    // Opening release resumes the handler, and its result becomes the reply that ends this await.
    const MethodResult result = co_await std::move(pending);
    CO_VERIFY(result.isSuccess());
    CO_VERIFY(sameValue(result.value(), QVariantList{arguments, true}));
    co_return std::nullopt;
}

QCoro::Task<CoroResult> concurrentCallsScenario() {
    auto ends = BinaryMessenger::createPair();
    MethodChannel host(kChannel, ends.host);
    MethodChannel app(kChannel, ends.app);
    Latch releaseFirst, releaseSecond;
    int started = 0;
    // Each call's argument picks its own latch, so the two handler runs can be finished in reverse
    // order.
    app.setMethodCallHandler([&](MethodCall call) -> QCoro::Task<MethodResult> {
        ++started;
        co_await (call.arguments.toInt() == 1 ? releaseFirst : releaseSecond).wait();
        co_return MethodResult::success(call.arguments.toInt() * 10);
    });

    auto first = host.invokeMethod(QStringLiteral("m"), 1);
    auto second = host.invokeMethod(QStringLiteral("m"), 2);
    // Polls until both handler runs have started, so that both calls are in flight before either
    // is released.
    while (started < 2)
        co_await QCoro::sleepFor(1ms);
    releaseSecond.open();
    const MethodResult secondResult = co_await std::move(second);
    // The second answer has arrived while the first call still waits, so replies are matched to
    // their calls, not to the order of sending.
    CO_VERIFY(!first.isReady());
    releaseFirst.open();
    const MethodResult firstResult = co_await std::move(first);
    CO_COMPARE(firstResult.value(), QVariant(10));
    CO_COMPARE(secondResult.value(), QVariant(20));
    co_return std::nullopt;
}

enum class NoHandler { NeverSet, Cleared, ChannelDestroyed, OwnEndOnly };

QCoro::Task<CoroResult> missingHandlerScenario(NoHandler how) {
    auto ends = BinaryMessenger::createPair();
    MethodChannel host(kChannel, ends.host);
    // app is held by unique_ptr so that one case can destroy its channel before the call is made.
    auto app = std::make_unique<MethodChannel>(kChannel, ends.app);
    bool called = false;
    const auto handler = [&](MethodCall) -> QCoro::Task<MethodResult> {
        called = true;
        co_return MethodResult::success(true);
    };
    switch (how) {
    case NoHandler::NeverSet:
        break;
    case NoHandler::Cleared:
        app->setMethodCallHandler(handler);
        // Setting an empty function clears the handler that was set just before.
        app->setMethodCallHandler({});
        break;
    case NoHandler::ChannelDestroyed:
        app->setMethodCallHandler(handler);
        // Destroying the channel takes its handler with it.
        app.reset();
        break;
    case NoHandler::OwnEndOnly:
        // A handler on the calling end does not answer that end's own calls.
        host.setMethodCallHandler(handler);
        break;
    }
    // In every case the caller gets not-implemented instead of waiting, and the handler never ran.
    const MethodResult result = co_await host.invokeMethod(QStringLiteral("getInitialLink"));
    CO_VERIFY(result.isNotImplemented());
    CO_VERIFY(!called);
    co_return std::nullopt;
}

QCoro::Task<CoroResult> errorResultScenario() {
    auto ends = BinaryMessenger::createPair();
    MethodChannel host(kChannel, ends.host);
    MethodChannel app(kChannel, ends.app);
    app.setMethodCallHandler([](MethodCall) -> QCoro::Task<MethodResult> {
        // The handler suspends once, so the error result is produced after a wait rather than
        // straight away.
        co_await QCoro::sleepFor(1ms);
        co_return MethodResult::error(QStringLiteral("load_failed"), QStringLiteral("بارگذاری نشد"),
                                      QVariantMap{{QStringLiteral("status"), 502}});
    });
    const MethodResult result = co_await host.invokeMethod(QStringLiteral("goHome"));
    CO_VERIFY(result.isError());
    CO_COMPARE(result.errorCode(), QStringLiteral("load_failed"));
    CO_COMPARE(result.errorMessage(), QStringLiteral("بارگذاری نشد"));
    CO_VERIFY(sameValue(result.errorDetails(), QVariantMap{{QStringLiteral("status"), 502}}));
    co_return std::nullopt;
}

enum class Throw { StdBeforeWait, StdAfterWait, NonStd };

QCoro::Task<CoroResult> throwingHandlerScenario(Throw how, QString expectedMessage) {
    auto ends = BinaryMessenger::createPair();
    MethodChannel host(kChannel, ends.host);
    MethodChannel app(kChannel, ends.app);
    // how is captured by value. Every path through the handler ends in a throw, so it never
    // returns a result.
    app.setMethodCallHandler([how](MethodCall) -> QCoro::Task<MethodResult> {
        if (how == Throw::StdAfterWait)
            co_await QCoro::sleepFor(1ms);
        if (how == Throw::NonStd)
            throw 42;
        throw std::runtime_error("boom");
    });
    const MethodResult result = co_await host.invokeMethod(QStringLiteral("showAbout"));
    CO_VERIFY(result.isError());
    // A thrown exception becomes an error with kHandlerFailed. A std::exception's text becomes the
    // message, and any other thrown value gives "unknown error".
    CO_COMPARE(result.errorCode(), QString(MethodChannel::kHandlerFailed));
    CO_COMPARE(result.errorMessage(), expectedMessage);
    // The channel keeps serving after a failure.
    const MethodResult again = co_await host.invokeMethod(QStringLiteral("showAbout"));
    CO_VERIFY(again.isError());
    co_return std::nullopt;
}

QCoro::Task<CoroResult> badMessagesScenario() {
    auto ends = BinaryMessenger::createPair();
    MethodChannel host(kChannel, ends.host);
    MethodChannel app(kChannel, ends.app);
    int calls = 0;
    app.setMethodCallHandler([&](MethodCall call) -> QCoro::Task<MethodResult> {
        ++calls;
        if (call.method == QStringLiteral("unencodable"))
            co_return MethodResult::success(QUrl(QStringLiteral("https://example.org")));
        co_return MethodResult::success();
    });

    // A call the handler's end cannot decode: answered with an error, handler untouched.
    std::optional<QByteArray> rawReply;
    // These bytes are sent on the raw messenger, skipping the channel's encoder. They are not a
    // complete call, so the app end cannot decode them.
    ends.host->send(kChannel, hex("0701"), [&](QByteArray reply) { rawReply = reply; });
    while (!rawReply)
        co_await QCoro::sleepFor(1ms);
    // The app end still answers, with an error envelope.
    const auto badCall = StandardMethodCodec::decodeEnvelope(*rawReply);
    CO_VERIFY(badCall && badCall->isError());
    CO_COMPARE(badCall->errorCode(), QString(MethodChannel::kBadCall));
    CO_COMPARE(calls, 0);

    // A result that cannot be encoded turns into an error for the caller.
    const MethodResult badResult = co_await host.invokeMethod(QStringLiteral("unencodable"));
    CO_COMPARE(badResult.errorCode(), QString(MethodChannel::kBadResult));
    CO_VERIFY(badResult.errorMessage().contains(QStringLiteral("QUrl")));
    CO_COMPARE(calls, 1);

    // Arguments that cannot be encoded never leave the caller.
    const MethodResult badArguments = co_await host.invokeMethod(QStringLiteral("m"), QUrl());
    CO_COMPARE(badArguments.errorCode(), QString(MethodChannel::kBadArguments));
    co_await QCoro::sleepFor(5ms);
    CO_COMPARE(calls, 1);

    // A reply that is not an envelope is an error, not a crash or a success.
    ends.app->setMessageHandler(kChannel,
                                [](QByteArray, BinaryMessenger::Reply reply) { reply(hex("0705")); });
    const MethodResult badReply = co_await host.invokeMethod(QStringLiteral("m"));
    CO_COMPARE(badReply.errorCode(), QString(MethodChannel::kBadReply));
    co_return std::nullopt;
}

} // namespace

void MethodChannelTest::asyncHandlerAnswersLater() {
    RUN_CORO(asyncHandlerAnswersLaterScenario());
}

void MethodChannelTest::concurrentCallsKeepTheirAnswers() {
    RUN_CORO(concurrentCallsScenario());
}

void MethodChannelTest::missingHandlerAnswersNotImplemented_data() {
    QTest::addColumn<int>("how");
    // The enum is carried as an int, so it needs no metatype declaration to be a data column.
    QTest::newRow("never set") << int(NoHandler::NeverSet);
    QTest::newRow("cleared") << int(NoHandler::Cleared);
    QTest::newRow("channel destroyed") << int(NoHandler::ChannelDestroyed);
    QTest::newRow("handler on the calling end") << int(NoHandler::OwnEndOnly);
}

void MethodChannelTest::missingHandlerAnswersNotImplemented() {
    QFETCH(int, how);
    RUN_CORO(missingHandlerScenario(NoHandler(how)));
}

void MethodChannelTest::errorResultReachesCaller() {
    RUN_CORO(errorResultScenario());
}

void MethodChannelTest::throwingHandlerAnswersError_data() {
    QTest::addColumn<int>("how");
    QTest::addColumn<QString>("message");
    QTest::newRow("before any wait") << int(Throw::StdBeforeWait) << QStringLiteral("boom");
    QTest::newRow("after a wait") << int(Throw::StdAfterWait) << QStringLiteral("boom");
    QTest::newRow("not a std::exception") << int(Throw::NonStd) << QStringLiteral("unknown error");
}

void MethodChannelTest::throwingHandlerAnswersError() {
    QFETCH(int, how);
    QFETCH(QString, message);
    RUN_CORO(throwingHandlerScenario(Throw(how), message));
}

void MethodChannelTest::badMessagesBecomeErrors() {
    RUN_CORO(badMessagesScenario());
}

void MethodChannelTest::droppedReplyAnswersEmpty() {
    auto ends = BinaryMessenger::createPair();
    // A Reply is a copyable callable, and holding one keeps the request unanswered.
    BinaryMessenger::Reply kept;
    // This handler ignores its reply. Once the reply is discarded, the sender receives an empty
    // answer.
    ends.app->setMessageHandler(QStringLiteral("drop"), [](QByteArray, BinaryMessenger::Reply) {});
    ends.app->setMessageHandler(QStringLiteral("keep"),
                                [&](QByteArray, BinaryMessenger::Reply reply) { kept = std::move(reply); });
    std::optional<QByteArray> dropped, keptReply;
    ends.host->send(QStringLiteral("drop"), "m", [&](QByteArray reply) { dropped = reply; });
    ends.host->send(QStringLiteral("keep"), "m", [&](QByteArray reply) { keptReply = reply; });
    // QTRY_VERIFY keeps running the event loop until the condition holds or a timeout passes.
    QTRY_VERIFY(dropped.has_value());
    QCOMPARE(*dropped, QByteArray());
    QVERIFY(kept);
    drainEvents();
    QVERIFY(!keptReply); // still held: no answer yet
    kept = nullptr;      // let go without answering
    QTRY_VERIFY(keptReply.has_value());
    QCOMPARE(*keptReply, QByteArray());
}

void MethodChannelTest::onlyFirstReplyCounts() {
    auto ends = BinaryMessenger::createPair();
    ends.app->setMessageHandler(QStringLiteral("c"), [](QByteArray message, BinaryMessenger::Reply reply) {
        // The copy and the original share one answer, so only the first call of either reaches the
        // sender.
        BinaryMessenger::Reply copy = reply;
        reply(message + "-first");
        copy("second");
        reply("third");
    });
    QList<QByteArray> replies;
    ends.host->send(QStringLiteral("c"), "m", [&](QByteArray reply) { replies.append(reply); });
    QTRY_COMPARE(replies.size(), 1);
    // This gives any later answer time to arrive before the list is checked.
    drainEvents();
    QCOMPARE(replies, QList<QByteArray>{"m-first"});
}

void MethodChannelTest::nothingDeliveredToClosedEnd() {
    auto ends = BinaryMessenger::createPair();
    int handled = 0;
    ends.app->setMessageHandler(QStringLiteral("c"), [&](QByteArray, BinaryMessenger::Reply reply) {
        ++handled;
        reply("answer");
    });
    QList<QByteArray> replies;
    ends.host->send(QStringLiteral("c"), "queued", [&](QByteArray reply) { replies.append(reply); });
    ends.app.reset(); // closes with the message still queued
    ends.host->send(QStringLiteral("c"), "after", [&](QByteArray reply) { replies.append(reply); });
    QTRY_COMPARE(replies.size(), 2);
    // The queued message and the one sent after closing are both answered empty, and the handler
    // never runs.
    QCOMPARE(replies, (QList<QByteArray>{QByteArray(), QByteArray()}));
    QCOMPARE(handled, 0);
}

void MethodChannelTest::noReplyAfterSenderClosed() {
    auto ends = BinaryMessenger::createPair();
    BinaryMessenger::Reply kept;
    ends.app->setMessageHandler(QStringLiteral("c"),
                                [&](QByteArray, BinaryMessenger::Reply reply) { kept = std::move(reply); });
    bool fired = false;
    ends.host->send(QStringLiteral("c"), "m", [&](QByteArray) { fired = true; });
    QTRY_VERIFY(bool(kept));
    // The sender end closes while its message is still held by the other side.
    ends.host.reset();
    // Answering after the sender has closed must not call its callback.
    kept("late answer");
    drainEvents();
    QVERIFY(!fired);
    // The answering end notices that its peer is gone.
    std::optional<QByteArray> reply;
    ends.app->send(QStringLiteral("c"), "m", [&](QByteArray bytes) { reply = bytes; });
    QTRY_VERIFY(reply.has_value());
    // A send to a closed peer is answered empty, just as on the other side.
    QCOMPARE(*reply, QByteArray());
}

void MethodChannelTest::destroyedContextsSilenceHandlerAndReply() {
    auto ends = BinaryMessenger::createPair();
    auto handlerContext = std::make_unique<QObject>();
    int handled = 0;
    ends.app->setMessageHandler(
        QStringLiteral("c"),
        [&](QByteArray, BinaryMessenger::Reply reply) {
            ++handled;
            reply("answer");
        },
        handlerContext.get());
    QVERIFY(ends.app->hasMessageHandler(QStringLiteral("c")));

    // The reply's context goes first: the handler runs, the callback does not.
    auto replyContext = std::make_unique<QObject>();
    bool silencedFired = false;
    // The fourth argument ties the reply callback to the lifetime of replyContext.
    ends.host->send(
        QStringLiteral("c"), "m", [&](QByteArray) { silencedFired = true; }, replyContext.get());
    // replyContext is destroyed before delivery: the handler still runs and answers, but the
    // answer is dropped.
    replyContext.reset();
    QTRY_COMPARE(handled, 1);
    drainEvents();
    QVERIFY(!silencedFired);

    // Then the handler's context: the handler is gone and the caller hears "not implemented".
    handlerContext.reset();
    // The registration goes away as soon as its context is destroyed, with no call to remove it.
    QVERIFY(!ends.app->hasMessageHandler(QStringLiteral("c")));
    std::optional<QByteArray> reply;
    ends.host->send(QStringLiteral("c"), "m", [&](QByteArray bytes) { reply = bytes; });
    QTRY_VERIFY(reply.has_value());
    QCOMPARE(*reply, QByteArray());
    QCOMPARE(handled, 1);
}

// QTEST_GUILESS_MAIN creates a QCoreApplication and runs every slot. The moc include supplies the
// Q_OBJECT code for Latch and the test class, which are defined in this file.
QTEST_GUILESS_MAIN(MethodChannelTest)
#include "method_channel_test.moc"
