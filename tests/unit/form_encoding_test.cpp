// The one form encoder behind OAuth requests, push registration and the
// sign-in callback: what it writes byte for byte, and what it reads from
// other writers.

#include "runtime/form_encoding.h"

#include <QTest>

using namespace pexal;

// Encoder cases also round-trip through decodeForm; decoder cases cover input this encoder never
// writes.
class FormEncodingTest final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void encoding_data();
    void encoding();
    void decoding_data();
    void decoding();
    void firstValueOfAName();
};

namespace {
// Builds a QString from a UTF-16 literal, so non-ASCII test values do not depend on how narrow
// literals are converted.
QString text(const char16_t *utf16) { return QString::fromUtf16(utf16); }
} // namespace

void FormEncodingTest::encoding_data() {
    QTest::addColumn<FormFields>("fields");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("no fields") << FormFields{} << QByteArray();
    QTest::newRow("space as plus") << FormFields{{"q", "a b"}} << QByteArray("q=a+b");
    // '/', '&' and '=' are percent-encoded and the space becomes '+': "4/0A b&c=d" gives
    // "4%2F0A+b%26c%3Dd".
    QTest::newRow("reserved characters in a value")
        << FormFields{{"grant_type", "authorization_code"}, {"code", "4/0A b&c=d"}}
        << QByteArray("grant_type=authorization_code&code=4%2F0A+b%26c%3Dd");
    QTest::newRow("plus, percent, hash and question mark") << FormFields{{"v", "1+1%#?"}}
                                                           << QByteArray("v=1%2B1%25%23%3F");
    // Names are encoded the same way as values.
    QTest::newRow("reserved characters in a name") << FormFields{{"a=b&c", "x"}} << QByteArray("a%3Db%26c=x");
    // Letters, digits and -._~ pass through unchanged.
    QTest::newRow("unreserved characters stay") << FormFields{{"k", "Az09-._~"}} << QByteArray("k=Az09-._~");
    QTest::newRow("line break") << FormFields{{"m", "a\r\nb"}} << QByteArray("m=a%0D%0Ab");
    // Each UTF-8 byte is written as %XX in upper-case hex.
    QTest::newRow("UTF-8 Persian") << FormFields{{"name", text(u"درس")}} << QByteArray("name=%D8%AF%D8%B1%D8%B3");
    QTest::newRow("UTF-8 outside the basic plane") << FormFields{{"e", text(u"😀")}} << QByteArray("e=%F0%9F%98%80");
    QTest::newRow("empty values") << FormFields{{"a", ""}, {"b", ""}} << QByteArray("a=&b=");
    // Fields keep their given order, and repeated names are written again rather than merged.
    QTest::newRow("order and repeated names kept") << FormFields{{"z", "1"}, {"a", "2"}, {"z", "3"}}
                                                   << QByteArray("z=1&a=2&z=3");
}

// Encoding each row and decoding it again gives back the same fields, so the pair is lossless for
// these rows.
void FormEncodingTest::encoding() {
    QFETCH(FormFields, fields);
    QFETCH(QByteArray, body);
    QCOMPARE(encodeForm(fields), body);
    QCOMPARE(decodeForm(body), fields);
}

void FormEncodingTest::decoding_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<FormFields>("fields");
    QTest::newRow("empty body") << QByteArray() << FormFields{};
    // Both '+' and %20 decode to a space.
    QTest::newRow("plus and %20 are spaces") << QByteArray("q=a+b%20c") << FormFields{{"q", "a b c"}};
    // Only a literal '+' means a space; %2B decodes to '+'.
    QTest::newRow("encoded plus stays a plus") << QByteArray("v=1%2B1") << FormFields{{"v", "1+1"}};
    // A field with no '=' becomes a name with an empty value.
    QTest::newRow("field without equals sign") << QByteArray("flag&x=1") << FormFields{{"flag", ""}, {"x", "1"}};
    // Empty segments between ampersands produce no fields.
    QTest::newRow("empty fields skipped") << QByteArray("&&a=1&&") << FormFields{{"a", "1"}};
    // A field splits at its first '=' only.
    QTest::newRow("equals sign inside a value") << QByteArray("a=b=c") << FormFields{{"a", "b=c"}};
    // The body is split at '&' before decoding, so an encoded '&' cannot start a new field.
    QTest::newRow("encoded ampersand stays in its value") << QByteArray("t=x%26delete%3Dtrue")
                                                          << FormFields{{"t", "x&delete=true"}};
    // Lower-case hex digits are accepted.
    QTest::newRow("lower-case hex") << QByteArray("n=%d8%af") << FormFields{{"n", text(u"د")}};
    // Bytes that are not valid UTF-8 decode to U+FFFD.
    QTest::newRow("invalid UTF-8") << QByteArray("v=%FF") << FormFields{{"v", text(u"\uFFFD")}};
}

void FormEncodingTest::decoding() {
    QFETCH(QByteArray, body);
    QFETCH(FormFields, fields);
    QCOMPARE(decodeForm(body), fields);
}

// formValue returns the first value for a name. An empty value and a missing name both give an
// empty QString, so the two cases look the same to the caller.
void FormEncodingTest::firstValueOfAName() {
    const FormFields fields = decodeForm("token=a&sender=&token=b");
    QCOMPARE(formValue(fields, QStringLiteral("token")), QStringLiteral("a"));
    QCOMPARE(formValue(fields, QStringLiteral("sender")), QString());
    QCOMPARE(formValue(fields, QStringLiteral("absent")), QString());
}

QTEST_GUILESS_MAIN(FormEncodingTest)
#include "form_encoding_test.moc"
