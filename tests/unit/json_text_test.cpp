// The application's JSON writer and reader: what goes into page scripts,
// bridge answers and the download database.

#include "app/common/json_text.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

#include <limits>

using namespace pexal;

// The slots are declared here and defined below; each _data slot feeds rows to the test of the
// same name.
class JsonTextTest final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void stringLiterals_data();
    void stringLiterals();
    void values_data();
    void values();
    void writesInBoundedSteps_data();
    void writesInBoundedSteps();
    void parsing_data();
    void parsing();
};

namespace {
// Builds a string from raw UTF-16 code units, which allows unpaired surrogates that a string
// literal could not hold.
QString units(std::initializer_list<char16_t> codes) {
    QString out;
    for (char16_t c : codes)
        out += QChar(c);
    return out;
}
} // namespace

void JsonTextTest::stringLiterals_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("literal");
    // A null QString is written as an empty literal.
    QTest::newRow("empty") << QString() << R"("")";
    QTest::newRow("plain URL") << "https://example.com/a.mp4?x=1&y=2" << R"("https://example.com/a.mp4?x=1&y=2")";
    // Only the double quote and the backslash are escaped; the single quote stays as it is inside
    // the double-quoted output.
    QTest::newRow("quotes and backslash") << R"(a'b"c\d)" << R"("a'b\"c\\d")";
    QTest::newRow("script break-out attempt") << "x');alert(1);('" << R"("x');alert(1);('")";
    // The slash is not escaped, so the closing tag is written unchanged.
    QTest::newRow("closing script tag") << "</script>" << R"("</script>")";
    QTest::newRow("line breaks") << "a\nb\rc\td" << R"("a\nb\rc\td")";
    QTest::newRow("backspace and form feed") << "a\bb\fc" << R"("a\bb\fc")";
    // U+2028 and U+2029 are escaped even though JSON allows them raw, because they end a line in
    // script text.
    QTest::newRow("line separators") << QString::fromUtf16(u"a\u2028b\u2029c") << R"("a\u2028b\u2029c")";
    QTest::newRow("control") << QString(QChar(1)) << R"("\u0001")";
    QTest::newRow("unit separator and DEL") << units({0x1f, 0x7f}) << QString("\"\\u001f") + QChar(0x7f) + "\"";
    QTest::newRow("Persian and emoji") << QString::fromUtf16(u"درس😀") << QString::fromUtf16(u"\"درس😀\"");
    // Unpaired surrogates are written as escapes, so the output stays valid UTF-8 and still reads
    // back to the same code units.
    QTest::newRow("lone surrogate") << QString(QChar(0xd800)) + "x" << R"("\ud800x")";
    QTest::newRow("high surrogate at the end") << "x" + QString(QChar(0xdbff)) << R"("x\udbff")";
    QTest::newRow("lone low surrogate") << units({0xdc00, u'a'}) << R"("\udc00a")";
    QTest::newRow("pair in the wrong order") << units({0xdc00, 0xd800}) << R"("\udc00\ud800")";
    // The lone high half is escaped, and the valid pair after it is still written raw.
    QTest::newRow("pair after a lone half") << units({0xd800, 0xd83d, 0xde00})
                                            << QString("\"\\ud800") + units({0xd83d, 0xde00}) + "\"";
}

void JsonTextTest::stringLiterals() {
    QFETCH(QString, text);
    QFETCH(QString, literal);
    // All three writers must agree: the QString form, the general jsonText, and the UTF-8 form.
    QCOMPARE(jsonStringLiteral(text), literal);
    QCOMPARE(jsonText(QJsonValue(text)), literal);
    QCOMPARE(jsonStringLiteralUtf8(text), literal.toUtf8());
    // What is written reads back as the same UTF-16 code units.
    const Expected<QJsonValue> back = parseJsonValue(literal.toUtf8());
    QVERIFY2(back.ok(), qPrintable(back.error()));
    QCOMPARE(back->toString(), text);
    // Nothing that ends a line or a literal in a script is left in the text.
    for (const QChar c : literal.sliced(1, literal.size() - 2)) {
        QVERIFY(c.unicode() >= 0x20 && c != u'\u2028' && c != u'\u2029');
    }
}

void JsonTextTest::values_data() {
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("null") << QJsonValue() << "null";
    // Undefined has no JSON form and is written as null, as are infinity and NaN below.
    QTest::newRow("undefined") << QJsonValue(QJsonValue::Undefined) << "null";
    QTest::newRow("booleans") << QJsonValue(QJsonArray{true, false}) << "[true,false]";
    // Numbers take the shortest text that reads back exactly, so 0.1 stays 0.1, and 1e21 is
    // written in exponent form with a sign.
    QTest::newRow("numbers shortest") << QJsonValue(QJsonArray{0.5, 1, -3, 0.1, 1e21}) << "[0.5,1,-3,0.1,1e+21]";
    QTest::newRow("non-finite numbers") << QJsonValue(QJsonArray{std::numeric_limits<double>::infinity(),
                                                                 std::numeric_limits<double>::quiet_NaN()})
                                        << "[null,null]";
    QTest::newRow("nested")
        << QJsonValue(QJsonObject{{"a", QJsonArray{QJsonObject{{"b\"", "\n"}}}}, {"c", QJsonObject{}}})
        << R"({"a":[{"b\"":"\n"}],"c":{}})";
    QTest::newRow("key with separator") << QJsonValue(QJsonObject{{QString(QChar(0x2028)), 1}})
                                        << R"({"\u2028":1})";
}

void JsonTextTest::values() {
    QFETCH(QJsonValue, value);
    QFETCH(QString, text);
    QCOMPARE(jsonText(value), text);
    QString appended = QStringLiteral("x");
    // appendJsonText adds to text already present instead of replacing it.
    appendJsonText(appended, value);
    QCOMPARE(appended, "x" + text);
}

void JsonTextTest::writesInBoundedSteps_data() {
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<qsizetype>("budget");
    const QString emoji = QString::fromUtf16(u"😀");
    // 2000 repeats of a seven-unit word give 14000 units, written in steps of about 1000.
    QTest::newRow("long plain string") << QJsonValue(QStringLiteral("lesson ").repeated(2000)) << qsizetype(1000);
    // After the quote and one unit every pair starts at an even offset: odd
    // budgets end steps between its halves, which must stay together.
    QTest::newRow("pairs at odd budgets") << QJsonValue(QStringLiteral("x") + emoji.repeated(500)) << qsizetype(7);
    // Each repeat holds two six-unit escapes and two two-unit escapes, so with a budget of 10 many
    // steps run past it by up to the six units allowed.
    QTest::newRow("all escapes") << QJsonValue(QString::fromUtf16(u"\n\u2028\u0001\"").repeated(300)) << qsizetype(10);
    // A budget of 1 puts a step end after every unit, including right after each lone half.
    QTest::newRow("lone halves at step ends")
        << QJsonValue(units({0xd800, u'a', 0xdc00}).repeated(200)) << qsizetype(1);
    QTest::newRow("many small members")
        << QJsonValue(QJsonArray{QJsonObject{{"a", 1.5}, {"b", QJsonArray{true, QJsonValue(), "x\ty"}}},
                                 QStringLiteral("z").repeated(50), QJsonObject{}, QJsonArray{}})
        << qsizetype(3);
    QTest::newRow("one unit per step") << QJsonValue(QJsonObject{{"k", QString::fromUtf16(u"د😀\n")}}) << qsizetype(1);
}

void JsonTextTest::writesInBoundedSteps() {
    QFETCH(QJsonValue, value);
    QFETCH(qsizetype, budget);
    // The whole text is the reference that the joined steps must equal exactly.
    const QString whole = jsonText(value);
    JsonTextWriter writer(value);
    QString joined;
    int steps = 0;
    bool done = false;
    // writeSome returns true once the last piece has been appended; each step writes into a fresh
    // string.
    while (!done) {
        QString step;
        done = writer.writeSome(step, budget);
        QVERIFY2(!step.isEmpty(), "a step appended nothing");
        // One escape ("\u2028") or one short number or key may go past the budget.
        QVERIFY2(step.size() <= budget + 6, qPrintable(QStringLiteral("step of %1 units").arg(step.size())));
        joined += step;
        // Every step appends at least one unit, so steps can never outnumber the units of the
        // whole text; the check stops a writer that never finishes.
        QVERIFY(++steps <= whole.size());
    }
    QVERIFY(writer.atEnd());
    QCOMPARE(joined, whole);
    // Reading the joined text back and comparing it with the original value checks that the steps
    // together still form valid JSON.
    const Expected<QJsonValue> back = parseJsonValue(joined.toUtf8());
    QVERIFY2(back.ok(), qPrintable(back.error()));
    QCOMPARE(*back, value);
}

void JsonTextTest::parsing_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QJsonValue>("value");
    QTest::newRow("object") << QByteArray(R"({"a":1})") << true << QJsonValue(QJsonObject{{"a", 1}});
    QTest::newRow("array") << QByteArray("[1,\"x\"]") << true << QJsonValue(QJsonArray{1, "x"});
    QTest::newRow("number") << QByteArray("42.5") << true << QJsonValue(42.5);
    QTest::newRow("number with spaces") << QByteArray(" 7\n") << true << QJsonValue(7);
    QTest::newRow("string") << QByteArray(R"("a\u00e9")") << true << QJsonValue(QString::fromUtf16(u"aé"));
    QTest::newRow("true") << QByteArray("true") << true << QJsonValue(true);
    QTest::newRow("null") << QByteArray("null") << true << QJsonValue();
    // Empty and blank input both fail, and every failure must carry a message.
    QTest::newRow("empty") << QByteArray() << false << QJsonValue();
    QTest::newRow("blank") << QByteArray("  ") << false << QJsonValue();
    // Anything after the first value other than whitespace makes the whole parse fail.
    QTest::newRow("two scalars") << QByteArray("1,2") << false << QJsonValue();
    QTest::newRow("array then garbage") << QByteArray("[1]x") << false << QJsonValue();
    QTest::newRow("bracket escape") << QByteArray("1],[2") << false << QJsonValue();
    QTest::newRow("unfinished object") << QByteArray("{\"a\":") << false << QJsonValue();
    QTest::newRow("bare word") << QByteArray("hello") << false << QJsonValue();
    QTest::newRow("single quotes") << QByteArray("'a'") << false << QJsonValue();
}

void JsonTextTest::parsing() {
    QFETCH(QByteArray, json);
    QFETCH(bool, ok);
    QFETCH(QJsonValue, value);
    const Expected<QJsonValue> parsed = parseJsonValue(json);
    QCOMPARE(parsed.ok(), ok);
    if (ok)
        QCOMPARE(*parsed, value);
    else
        QVERIFY(!parsed.error().isEmpty());
}

// APPLESS: these tests need no application object.
QTEST_APPLESS_MAIN(JsonTextTest)
#include "json_text_test.moc"
