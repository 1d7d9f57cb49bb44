// The streaming encoder that turns a stored file into the JSON text of its
// byte values, checked against Qt's own JSON writer.

#include "app/downloads/file_content_encoder.h"
#include "tests/unit/download_fixtures.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

using namespace pexal;
using namespace pexal::test;

namespace {

// Reference encoding: each byte as an unsigned number in a compact JSON array. Bytes 0 and 255
// give "[0,255]", and no bytes give "[]".
QByteArray qtEncoding(const QByteArray &bytes) {
    QJsonArray array;
    for (const char c : bytes)
        array.append(static_cast<unsigned char>(c));
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// Every value 0 to 255 once, in order, so every number width and the extremes show up.
QByteArray allByteValues() {
    QByteArray bytes;
    for (int i = 0; i < 256; ++i)
        bytes.append(static_cast<char>(i));
    return bytes;
}

} // namespace

class FileContentEncoderTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void matchesQtEncoding_data();
    void matchesQtEncoding();
    void missingFileFails();
};

void FileContentEncoderTest::matchesQtEncoding_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<qsizetype>("chunkSize");

    // Filled from a fixed seed, so every run encodes the same bytes.
    QByteArray random(10007, Qt::Uninitialized);
    QRandomGenerator generator(42);
    for (char &c : random)
        c = static_cast<char>(generator.bounded(256));

    QTest::newRow("empty") << QByteArray() << FileContentEncoder::defaultChunkSize;
    QTest::newRow("empty, smallest chunk") << QByteArray() << FileContentEncoder::minimumChunkSize;
    QTest::newRow("one byte") << QByteArray(1, '\0') << FileContentEncoder::defaultChunkSize;
    QTest::newRow("0..255") << allByteValues() << FileContentEncoder::defaultChunkSize;
    // A chunk size of 1 is raised to the minimum when the encoder opens.
    QTest::newRow("0..255, chunk below minimum") << allByteValues() << qsizetype(1);
    // Sizes just above the minimum, so the split lands at different places inside the numbers.
    for (const qsizetype size : {16, 17, 18, 19, 20, 64, 1000})
        QTest::addRow("0..255, chunk %lld", static_cast<long long>(size)) << allByteValues() << size;
    // "[200,200,200,200" fills a chunk of 16 exactly, so the closing bracket
    // comes in a chunk of its own.
    QTest::newRow("last chunk only bracket") << QByteArray(4, char(200)) << qsizetype(16);
    QTest::newRow("random, 4 KiB chunks") << random << qsizetype(4096);
    QTest::newRow("random, odd chunks") << random << qsizetype(4099);
}

void FileContentEncoderTest::matchesQtEncoding() {
    QFETCH(QByteArray, content);
    QFETCH(qsizetype, chunkSize);

    QTemporaryDir dir;
    const QString path = dir.filePath("file.bin");
    QVERIFY(writeFile(path, content));
    // open returns a result with ok() and error(); -> and value() reach the encoder.
    auto encoder = FileContentEncoder::open(path, chunkSize);
    QVERIFY2(encoder.ok(), qPrintable(encoder.error()));
    // The encoder's effective chunk size is the requested one raised to minimumChunkSize.
    const qsizetype limit = std::max(chunkSize, FileContentEncoder::minimumChunkSize);
    QCOMPARE(encoder->chunkSize(), limit);

    QByteArray text;
    int chunks = 0;
    while (!encoder->atEnd()) {
        // The cap turns an encoder that never reaches its end into a failure instead of a hang.
        QVERIFY(chunks++ < 100000);
        const auto chunk = encoder.value().nextChunk();
        QVERIFY2(chunk.ok(), qPrintable(chunk.error()));
        // Every chunk before the end is non-empty and no longer than the limit, so joining them
        // rebuilds the whole text.
        QVERIFY(!chunk->isEmpty());
        QVERIFY2(chunk->size() <= limit, qPrintable(QString::number(chunk->size())));
        text += *chunk;
    }
    QCOMPARE(text, qtEncoding(content));
    // After the end there is nothing more.
    QCOMPARE(encoder.value().nextChunk().value(), QByteArray());
    // The chunk count is only meaningful for this row: 16 bytes of array, then "]" alone.
    if (QByteArray(QTest::currentDataTag()) == "last chunk only bracket")
        QCOMPARE(chunks, 2);
}

void FileContentEncoderTest::missingFileFails() {
    QTemporaryDir dir;
    const auto encoder = FileContentEncoder::open(dir.filePath("missing.bin"));
    QVERIFY(!encoder.ok());
    // The error text names the file that could not be opened.
    QVERIFY(encoder.error().contains("missing.bin"));
}

QTEST_GUILESS_MAIN(FileContentEncoderTest)
#include "file_content_encoder_test.moc"
