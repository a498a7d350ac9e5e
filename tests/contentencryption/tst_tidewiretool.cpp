// SPDX-License-Identifier: LGPL-2.1-or-later
// tidewire-tool as a script uses it: keygen output, decryption from files
// and standard input with the keys from a file, exit codes and error output.

#include "rfcexample.h"
#include "webpushencryptor.h"

#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

using WebPushTest::fromBase64Url;
using WebPushTest::toBase64Url;

namespace {

// Drives the command-line tool as a child process and compares its standard output, error output
// and exit code with what is expected. Each run goes through runTool, which gathers the three
// results in a Run. The RFC example is loaded once and supplies keys and message to the tests,
// while a temporary folder holds the key and message files they write. The rows of decrypt_data
// are all built, and their files written, before decrypt runs the first of them, so a file must
// keep its content until its row has run.
struct Run
{
    // Stays -1 when the tool does not start, crashes or runs out of time. The tests expect 0, 1 or
    // 2, so such a run cannot pass.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Run runTool(const QStringList &arguments, const QByteArray &input = {})
{
    QProcess tool;
    // The arguments go over as a list with no shell between, so keys and paths need no quoting.
    tool.start(TIDEWIRE_TOOL, arguments);
    tool.write(input);
    // Gives the tool its end of input. Without it a run that reads standard input to the end would
    // wait until the timeout.
    tool.closeWriteChannel();
    Run run;
    // False also when the process never started. Both outputs are read regardless, so that a
    // failed run can still show what the tool wrote.
    if (tool.waitForFinished(30000) && tool.exitStatus() == QProcess::NormalExit)
        run.exitCode = tool.exitCode();
    run.out = tool.readAllStandardOutput();
    run.err = tool.readAllStandardError();
    return run;
}

// The "name: value" lines of keygen.
QHash<QByteArray, QByteArray> parseKeygen(const QByteArray &output)
{
    QHash<QByteArray, QByteArray> values;
    // The output ends in a newline, so the last piece is empty. It has no ": " and is skipped, as
    // is a line with nothing before the separator.
    for (const QByteArray &line : output.split('\n')) {
        const qsizetype colon = line.indexOf(": ");
        if (colon > 0)
            values.insert(line.left(colon), line.mid(colon + 2));
    }
    // A repeated name keeps only its last value, so the caller notices repeats by the number of
    // keys.
    return values;
}

// Stands before the library's warnings in the tool's error output. As a QByteArray it can be
// joined to string literals with +.
const QByteArray ClientLogPrefix = "org.veltro.tidewire.client: ";

} // namespace

class tst_TidewireTool : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void keygen();
    void decrypt_data();
    void decrypt();

private:
    // A key file in the temporary folder; its path.
    QString keyFile(const QString &name, const QByteArray &text) const
    {
        // Opening for writing empties an existing file, so a second call with the same name
        // replaces the first content. The file is closed on return, and an empty path means that
        // writing failed.
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
            return {};
        return file.fileName();
    }
    QByteArray rfcKeyFileText(const QByteArray &authSecret) const
    {
        return "private-key: " + toBase64Url(rfc.receiverPrivateKey) + "\nauth-secret: "
            + toBase64Url(authSecret) + '\n';
    }
    // decrypt with the RFC's keys: the public key as an option, the secrets
    // from a file.
    QStringList rfcKeyOptions(const QByteArray &authSecret) const
    {
        // The file is named after its secret, so rows with different secrets do not overwrite each
        // other's keys. Base64url has no '/', which keeps the name a plain file name.
        return {"--public-key", toBase64Url(rfc.receiverPublicKey), "--key-file",
                keyFile(toBase64Url(authSecret), rfcKeyFileText(authSecret))};
    }

    RfcExample rfc;
    // Deletes the folder with its files when the test object is destroyed.
    QTemporaryDir dir;
};

void tst_TidewireTool::initTestCase()
{
    // Has to come before the other tests, as they and decrypt_data read rfc. If a check here
    // fails, Qt Test runs none of them.
    rfc = RfcExample::load();
    QVERIFY(rfc.isValid());
    QVERIFY(dir.isValid());
}

// Three labelled lines of unpadded base64url that make a usable key set,
// new on every run; a message encrypted for them decrypts with the tool.
void tst_TidewireTool::keygen()
{
    const Run first = runTool({"keygen"});
    QCOMPARE(first.exitCode, 0);
    QCOMPARE(first.err, QByteArray());
    QCOMPARE(first.out.count('\n'), 3);
    const auto values = parseKeygen(first.out);
    // Three newlines and three different names together rule out a repeated or unlabelled line.
    QCOMPARE(values.keys().size(), 3);
    for (const QByteArray &value : values)
        QVERIFY2(!value.contains('=') && !value.contains('+') && !value.contains('/'),
                 value.constData());
    // A missing name yields an empty value here, which the checks below then reject.
    const QByteArray publicKey = fromBase64Url(values.value("public-key"));
    const QByteArray privateKey = fromBase64Url(values.value("private-key"));
    const QByteArray authSecret = fromBase64Url(values.value("auth-secret"));
    // An uncompressed P-256 point: one octet for the form, then two coordinates of 32 octets each.
    QCOMPARE(publicKey.size(), 65);
    QCOMPARE(authSecret.size(), 16);
    // Computes the public key anew from the private one, which shows that the two printed keys
    // belong together.
    QCOMPARE(WebPushTest::p256PublicKey(privateKey), publicKey);

    const Run second = runTool({"keygen"});
    QCOMPARE(second.exitCode, 0);
    QVERIFY(second.out != first.out);

    // keygen's output is a key file as it stands.
    const WebPushTest::WebPushEncryptor sender{publicKey, authSecret, rfc.senderPrivateKey,
                                               rfc.salt};
    // The sender's key and salt are the RFC's, but the message is encrypted for the keys just
    // generated. The tool gets the printed text unchanged, so this also fails if printing and
    // reading key files drift apart.
    const Run decrypted = runTool({"decrypt", "--key-file", keyFile("keygen", first.out)},
                                  sender.encrypt(rfc.plaintext));
    QCOMPARE(decrypted.err, QByteArray());
    QCOMPARE(decrypted.out, rfc.plaintext);
    QCOMPARE(decrypted.exitCode, 0);
}

// In the rows, exit code 0 goes with decrypted content, 1 with a message that yields none, and 2
// with arguments, keys or input that the tool cannot use.
void tst_TidewireTool::decrypt_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("errStart"); // the start of the error output

    const QString bodyFile = dir.filePath("body");
    const QString base64File = dir.filePath("body.txt");
    {
        QFile raw(bodyFile);
        QFile text(base64File);
        QVERIFY(raw.open(QIODevice::WriteOnly) && raw.write(rfc.body) == rfc.body.size());
        // Padded and wrapped, as a mail or a log might carry it.
        const QByteArray wrapped = rfc.body.toBase64(QByteArray::Base64UrlEncoding);
        QVERIFY(text.open(QIODevice::WriteOnly)
                && text.write(wrapped.left(60) + "\n" + wrapped.mid(60) + "\n") > 0);
    }
    const QString decrypt = "decrypt";
    const QString base64 = "--base64url";
    // Five entries that later rows take apart by position: decrypt, --public-key, its value,
    // --key-file and the path. So keys.mid(0, 3) leaves out the key file and keys.at(4) is its
    // path. Keep the order in rfcKeyOptions.
    const QStringList keys = QStringList{decrypt} + rfcKeyOptions(rfc.authSecret);
    const QByteArray noContent = "tidewire-tool: no content decrypted\n";

    QTest::newRow("raw file") << keys + QStringList{bodyFile} << QByteArray() << 0 << rfc.plaintext
                              << QByteArray();
    QTest::newRow("raw standard input") << keys << rfc.body << 0 << rfc.plaintext << QByteArray();
    QTest::newRow("raw standard input as -")
        << keys + QStringList{"-"} << rfc.body << 0 << rfc.plaintext
        << QByteArray();
    // The newline at the end, as a shell's echo would add it, must not count as part of the
    // message.
    QTest::newRow("base64url standard input")
        << keys + QStringList{base64} << toBase64Url(rfc.body) + '\n' << 0 << rfc.plaintext
        << QByteArray();
    QTest::newRow("base64url file, padded and wrapped")
        << keys + QStringList{base64, base64File} << QByteArray() << 0 << rfc.plaintext
        << QByteArray();

    // The library's own warning comes first.
    QTest::newRow("too short") << keys << rfc.body.left(21) << 1 << QByteArray()
                               << ClientLogPrefix + "Encrypted message is too short!\n"
            + noContent;
    // With 16 octets the secret has the right length, so the key set is accepted and only
    // decryption fails: 1, not the 2 of the 15-octet row.
    QTest::newRow("wrong auth secret")
        << QStringList{decrypt} + rfcKeyOptions(QByteArray(16, 'x')) << rfc.body << 1
        << QByteArray() << ClientLogPrefix + "error:00000000:lib(0)::reason(0)\n" + noContent;
    const WebPushTest::WebPushEncryptor sender{rfc.receiverPublicKey, rfc.authSecret,
                                               rfc.senderPrivateKey, rfc.salt};
    // The record decrypts, but its last octet that is not zero is 'c' instead of 0x02, so the
    // failure comes from the padding check.
    QTest::newRow("padding without delimiter")
        << keys << sender.header() + sender.encryptRecord("abc") << 1 << QByteArray()
        << ClientLogPrefix
            + "The decrypted record's padding is malformed (RFC 8188, section 2): it lacks the "
              "final delimiter 0x02, or octets behind it are not zero.\n"
            + noContent;

    // Keys from standard input, the message from a file.
    QTest::newRow("key file on standard input")
        << QStringList{decrypt, "--public-key", toBase64Url(rfc.receiverPublicKey), "--key-file",
                       "-", bodyFile}
        << rfcKeyFileText(rfc.authSecret) << 0 << rfc.plaintext << QByteArray();
    // Mixes what a key file may hold: a comment, a blank line, both separators, and both CRLF and
    // LF line ends. The row on differing public keys uses this file again.
    const QString allKeys
        = keyFile("all", "# keys\n\npublic-key=" + toBase64Url(rfc.receiverPublicKey) + "\r\n"
                      + rfcKeyFileText(rfc.authSecret));
    QTest::newRow("key file with all three, comments, name=value")
        << QStringList{decrypt, "--key-file", allKeys} << rfc.body << 0 << rfc.plaintext
        << QByteArray();
    // Padded keys end in '=': in a value it is no separator, in either form.
    const QString padded = keyFile(
        "padded", "public-key: " + rfc.receiverPublicKey.toBase64(QByteArray::Base64UrlEncoding)
                      + "\nprivate-key=" + rfc.receiverPrivateKey.toBase64(QByteArray::Base64UrlEncoding)
                      + "\nauth-secret: "
                      + rfc.authSecret.toBase64(QByteArray::Base64UrlEncoding) + '\n');
    // Base64 pads to groups of three octets: the 65 of the public key leave two over and end in
    // one '=', the 16 of the auth secret leave one over and end in two.
    QTest::newRow("key file with padded keys")
        << QStringList{decrypt, "--key-file", padded} << rfc.body << 0 << rfc.plaintext
        << QByteArray();

    // Usage errors.
    QTest::newRow("no command") << QStringList() << QByteArray() << 2 << QByteArray()
                                << QByteArray("tidewire-tool: a command is needed");
    // A secret on the command line is refused, whatever else is given.
    const QByteArray refused = " is not accepted: other users of this machine can read a command "
                               "line. Write the keys to a file, as keygen prints them, and pass "
                               "--key-file FILE (or --key-file - for standard input)\n";
    // The key options before it are complete, so the refusal cannot come from a missing key.
    QTest::newRow("private key as an argument")
        << keys + QStringList{"--private-key", toBase64Url(rfc.receiverPrivateKey)} << rfc.body
        << 2 << QByteArray() << "tidewire-tool: --private-key" + refused;
    // The other spelling, name and value in one argument, and ahead of the command: the refusal
    // must not depend on either.
    QTest::newRow("auth secret as an argument")
        << QStringList{"--auth-secret=" + toBase64Url(rfc.authSecret)} + keys << rfc.body << 2
        << QByteArray() << "tidewire-tool: --auth-secret" + refused;
    QTest::newRow("no key file")
        << keys.mid(0, 3) << rfc.body << 2 << QByteArray()
        << QByteArray("tidewire-tool: --key-file is required\n");
    // Without a FILE the message is read from standard input, which "--key-file -" already claims
    // for the keys.
    QTest::newRow("keys and message on standard input")
        << keys.mid(0, 3) + QStringList{"--key-file", "-"} << rfcKeyFileText(rfc.authSecret) << 2
        << QByteArray()
        << QByteArray("tidewire-tool: the keys and the message cannot both come from standard "
                      "input: name the message's FILE\n");
    const QString noAuth
        = keyFile("no-auth", "private-key: " + toBase64Url(rfc.receiverPrivateKey));
    QTest::newRow("key file without auth secret")
        << keys.mid(0, 3) + QStringList{"--key-file", noAuth} << rfc.body << 2 << QByteArray()
        << "tidewire-tool: " + noAuth.toUtf8() + " holds no auth-secret\n";
    // The file from rfcKeyOptions holds only the two secrets, so leaving out --public-key leaves
    // no public key at all.
    QTest::newRow("no public key")
        << QStringList{decrypt, "--key-file", keys.at(4)} << rfc.body << 2 << QByteArray()
        << QByteArray("tidewire-tool: no public key: give --public-key or a public-key line in ");
    // Error output names the line, never what it holds: it may be a key.
    const QString stray = keyFile(
        "stray", rfcKeyFileText(rfc.authSecret) + toBase64Url(rfc.receiverPrivateKey));
    // The bare key is unpadded and so has no '=' that could pass for a separator.
    QTest::newRow("key file line without a name")
        << keys.mid(0, 3) + QStringList{"--key-file", stray} << rfc.body << 2 << QByteArray()
        << "tidewire-tool: " + stray.toUtf8() + ", line 3: not a \"name: value\" line\n";
    // The value x would be no usable secret either, but the repeated name is what must be
    // reported.
    const QString twice = keyFile("twice", rfcKeyFileText(rfc.authSecret) + "auth-secret: x\n");
    QTest::newRow("key file with a name twice")
        << keys.mid(0, 3) + QStringList{"--key-file", twice} << rfc.body << 2 << QByteArray()
        << "tidewire-tool: " + twice.toUtf8() + ", line 3: a second auth-secret\n";
    // A bare key with base64 padding reads as an unknown name.
    const QString unknown = keyFile(
        "unknown", rfc.receiverPrivateKey.toBase64(QByteArray::Base64UrlEncoding) + "\n");
    QTest::newRow("key file with an unknown name")
        << keys.mid(0, 3) + QStringList{"--key-file", unknown} << rfc.body << 2 << QByteArray()
        << "tidewire-tool: " + unknown.toUtf8()
            + ", line 1: an unknown name; the names are public-key, private-key and auth-secret\n";
    // The sender's key is a well-formed key too, so only the comparison with the file can reject
    // it.
    QTest::newRow("public keys differ")
        << QStringList{decrypt, "--public-key", toBase64Url(rfc.senderPublicKey), "--key-file",
                       allKeys}
        << rfc.body << 2 << QByteArray()
        << QByteArray("tidewire-tool: --public-key differs from the public-key in ");
    // The '*' is outside the base64url alphabet. The expected message names the key but does not
    // show its value.
    QTest::newRow("key not base64url")
        << keys.mid(0, 3)
            + QStringList{"--key-file",
                          keyFile("bad", "private-key: " + toBase64Url(rfc.receiverPrivateKey)
                                      + "\nauth-secret: BT*Z\n")}
        << rfc.body << 2 << QByteArray()
        << QByteArray("tidewire-tool: the auth-secret is not base64url\n");
    // Valid base64url, but one octet short of the 16 needed, so the key set is turned down before
    // the message matters.
    QTest::newRow("auth secret of 15 octets")
        << QStringList{decrypt} + rfcKeyOptions(rfc.authSecret.left(15)) << rfc.body << 2
        << QByteArray() << QByteArray("tidewire-tool: the key set is not usable");
    QTest::newRow("message not base64url")
        << keys + QStringList{base64} << QByteArray("not base64url!") << 2 << QByteArray()
        << QByteArray("tidewire-tool: the message is not base64url\n");
    QTest::newRow("missing file")
        << keys + QStringList{dir.filePath("missing")} << QByteArray() << 2
        << QByteArray() << QByteArray("tidewire-tool: cannot read ");
    // Expects the path as well, since a message file that cannot be read gives the same opening
    // words.
    QTest::newRow("missing key file")
        << keys.mid(0, 3) + QStringList{"--key-file", dir.filePath("missing")} << rfc.body << 2
        << QByteArray() << "tidewire-tool: cannot read " + dir.filePath("missing").toUtf8();
    // The words after the tool's name match those of Qt's QCommandLineParser, so a different
    // wording there would fail this row.
    QTest::newRow("unknown option") << keys + QStringList{"--salt"} << rfc.body
                                    << 2 << QByteArray()
                                    << QByteArray("tidewire-tool: Unknown option 'salt'.\n");
}

void tst_TidewireTool::decrypt()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, errStart);

    const Run run = runTool(arguments, input);
    // Checked first, so that a failing row shows the tool's own error text rather than just a
    // wrong exit code.
    QVERIFY2(run.err.startsWith(errStart), run.err.constData());
    // Every text starts with an empty one, so the check above proves nothing for rows that expect
    // no error output. They need this exact comparison.
    if (errStart.isEmpty())
        QCOMPARE(run.err, QByteArray());
    QCOMPARE(run.out, out);
    QCOMPARE(run.exitCode, exitCode);
}

// Provides main with a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(tst_TidewireTool)
#include "tst_tidewiretool.moc"
