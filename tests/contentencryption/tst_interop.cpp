// SPDX-License-Identifier: LGPL-2.1-or-later
// Messages from independent Web Push stacks (npm web-push and http_ece)
// decrypt with the library, and http_ece reads the RFC 8291 example.

#include "../common/logrecorder.h"
#include "rfcexample.h"

#include <Tidewire/ContentEncryption>

#include <QtCore/QProcess>
#include <QtCore/QtEndian>
#include <QtTest/QTest>

#include <optional>

using Tidewire::ContentEncryption;

namespace {

QByteArray toBase64Url(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// Runs interop.mjs with the given arguments and input. Returns an empty
// string and its output, or what went wrong.
QString runNode(const QStringList &arguments, const QByteArray &input, QByteArray *output)
{
    QProcess node;
    node.start(TIDEWIRE_NODE,
               QStringList{TIDEWIRE_INTEROP_SCRIPT, TIDEWIRE_NPM_MODULES_DIR} + arguments);
    node.write(input);
    node.closeWriteChannel();
    const bool finished = node.waitForFinished(60000);
    *output = node.readAllStandardOutput();
    const QByteArray errors = node.readAllStandardError();
    if (!finished || node.exitStatus() != QProcess::NormalExit || node.exitCode() != 0)
        return "node " + arguments.join(u' ') + " failed: " + QString::fromLocal8Bit(errors);
    return {};
}

} // namespace

class tst_Interop : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init() { LogRecorder::takeWarnings(); }
    void cleanupTestCase() { recorder.reset(); }
    void decryptsNpmBodies_data();
    void decryptsNpmBodies();
    void httpEceDecryptsRfcBody();

private:
    ContentEncryption keys;
    std::optional<LogRecorder> recorder; // for the whole run: every warning is asserted
};

void tst_Interop::initTestCase()
{
    keys = ContentEncryption::generateKeys();
    QVERIFY(keys.hasKeys());
    recorder.emplace();
}

void tst_Interop::decryptsNpmBodies_data()
{
    QTest::addColumn<QString>("stack");
    QTest::addColumn<int>("pad");
    QTest::addColumn<int>("rs");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QString>("log"); // warnings, one a line

    const QString webPush = "web-push";
    const QString httpEce = "http_ece";
    const QByteArray text = QStringLiteral("Hello from the application server \u2713").toUtf8();
    const QByteArray binary("\x00\x02\x01\x02\x00", 5);
    // 4096 - 16 (tag) - 1 (delimiter): the most one record holds.
    const QByteArray fullRecord(4079, 'f');

    QTest::newRow("web-push: text") << webPush << 0 << 4096 << text << text << QString();
    QTest::newRow("web-push: empty content")
        << webPush << 0 << 4096 << QByteArray() << QByteArray() << QString();
    QTest::newRow("web-push: 0x02 and zero octets in the content")
        << webPush << 0 << 4096 << binary << binary << QString();
    QTest::newRow("web-push: one full record")
        << webPush << 0 << 4096 << fullRecord << fullRecord << QString();
    QTest::newRow("http_ece: text") << httpEce << 0 << 4096 << text << text << QString();
    QTest::newRow("http_ece: 100 padding octets")
        << httpEce << 100 << 4096 << text << text << QString();
    QTest::newRow("http_ece: padded to a full record")
        << httpEce << 4000 << 4096 << QByteArray(79, 'p') << QByteArray(79, 'p') << QString();
    // As Swift senders set it: the padded content plus the tag.
    QTest::newRow("http_ece: rs of the record's own length")
        << httpEce << 20 << int(text.size()) + 20 + 17 << text << text << QString();
    QTest::newRow("http_ece: rs larger than a record")
        << httpEce << 0 << 1000000 << fullRecord + fullRecord << fullRecord + fullRecord
        << QString();
    // One octet more than a record holds: the sender writes two records,
    // which a Web Push message never has (RFC 8291, section 4).
    QTest::newRow("http_ece: two records")
        << httpEce << 0 << 4096 << fullRecord + 'x' << QByteArray()
        << LogRecorder::client("Encrypted record of 4114 octets exceeds rs: 4096");
}

void tst_Interop::decryptsNpmBodies()
{
    QFETCH(QString, stack);
    QFETCH(int, pad);
    QFETCH(int, rs);
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, expected);
    QFETCH(QString, log);

    QByteArray body;
    QCOMPARE(runNode({"encrypt", stack, toBase64Url(keys.publicKey()),
                      toBase64Url(keys.authSecret()), QString::number(pad), QString::number(rs)},
                     content, &body),
             QString());
    // Header with the record size and the sender's 65-octet key as keyid.
    QVERIFY(body.size() >= 86 + 17);
    QCOMPARE(qFromBigEndian<quint32>(body.constData() + 16), quint32(rs));
    QCOMPARE(body.at(20), '\x41');

    QCOMPARE(keys.decrypt(body), expected);
    QCOMPARE(LogRecorder::takeWarnings().join(u'\n'), log);
}

void tst_Interop::httpEceDecryptsRfcBody()
{
    const RfcExample rfc = RfcExample::load();
    QVERIFY(rfc.isValid());
    QByteArray content;
    QCOMPARE(runNode({"decrypt", toBase64Url(rfc.receiverPrivateKey), toBase64Url(rfc.authSecret)},
                     rfc.body, &content),
             QString());
    QCOMPARE(content, rfc.plaintext);
}

QTEST_GUILESS_MAIN(tst_Interop)
#include "tst_interop.moc"
