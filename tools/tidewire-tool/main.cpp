// SPDX-License-Identifier: LGPL-2.1-or-later
// tidewire-tool: makes Web Push content-encryption keys and decrypts
// "aes128gcm" message bodies (RFC 8291, RFC 8188) with them.

#include <Tidewire/ContentEncryption>

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QFile>

#include <cstdio>
#include <optional>

using Tidewire::ContentEncryption;

namespace {

// Exit codes.
constexpr int Success = 0;
constexpr int NoContent = 1; // the message did not decrypt, or holds no content
constexpr int Failure = 2; // bad arguments, unusable keys, unreadable input

void printError(const QString &text)
{
    std::fprintf(stderr, "tidewire-tool: %s\n", qUtf8Printable(text));
}

// Base64url without padding: the form in which a browser's push
// subscription hands these keys to application servers.
QByteArray toBase64Url(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// Accepts base64url with or without padding; line breaks and other white
// space are ignored.
std::optional<QByteArray> fromBase64Url(const QByteArray &text)
{
    QByteArray compact;
    compact.reserve(text.size());
    for (const char c : text) {
        if (!QChar::isSpace(uchar(c)))
            compact.append(c);
    }
    auto decoded = QByteArray::fromBase64Encoding(
        compact, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return *std::move(decoded);
}

bool writeToStdout(const QByteArray &bytes)
{
    QFile out;
    return out.open(stdout, QIODevice::WriteOnly) && out.write(bytes) == bytes.size()
        && out.flush();
}

int keygen()
{
    const ContentEncryption keys = ContentEncryption::generateKeys();
    if (!keys.hasKeys()) {
        printError(QStringLiteral("key generation failed"));
        return Failure;
    }
    const QByteArray text = "public-key: " + toBase64Url(keys.publicKey())
        + "\nauth-secret: " + toBase64Url(keys.authSecret())
        + "\nprivate-key: " + toBase64Url(keys.privateKey()) + '\n';
    return writeToStdout(text) ? Success : Failure;
}

int decrypt(const QCommandLineParser &parser, const QCommandLineOption &publicKeyOption,
            const QCommandLineOption &privateKeyOption, const QCommandLineOption &authSecretOption,
            const QCommandLineOption &base64Option)
{
    QByteArray keyOctets[3];
    const QCommandLineOption *keyOptions[3] = {&publicKeyOption, &privateKeyOption,
                                               &authSecretOption};
    for (int i = 0; i < 3; ++i) {
        const QString name = keyOptions[i]->names().constFirst();
        if (!parser.isSet(*keyOptions[i])) {
            printError(QStringLiteral("--%1 is required").arg(name));
            return Failure;
        }
        const auto decoded = fromBase64Url(parser.value(*keyOptions[i]).toLatin1());
        if (!decoded) {
            printError(QStringLiteral("--%1 is not base64url").arg(name));
            return Failure;
        }
        keyOctets[i] = *decoded;
    }
    const ContentEncryption keys(keyOctets[0], keyOctets[1], keyOctets[2]);
    if (!keys.hasKeys()) {
        printError(QStringLiteral("the key set is not usable: a public key of 65 octets, a "
                                  "private key of 1 to 32 octets and an auth secret of 16 "
                                  "octets are needed"));
        return Failure;
    }

    const QStringList files = parser.positionalArguments().mid(1);
    if (files.size() > 1) {
        printError(QStringLiteral("decrypt takes one file"));
        return Failure;
    }
    const QString fileName = files.value(0, QStringLiteral("-"));
    QFile input(fileName);
    const bool opened = fileName == QLatin1String("-") ? input.open(stdin, QIODevice::ReadOnly)
                                                       : input.open(QIODevice::ReadOnly);
    if (!opened) {
        printError(QStringLiteral("cannot read %1: %2").arg(fileName, input.errorString()));
        return Failure;
    }
    QByteArray message = input.readAll();
    if (parser.isSet(base64Option)) {
        const auto decoded = fromBase64Url(message);
        if (!decoded) {
            printError(QStringLiteral("the message is not base64url"));
            return Failure;
        }
        message = *decoded;
    }

    // The library has said why where it could; a message whose padding is
    // not well formed, or whose content is empty, gives no warning.
    const QByteArray content = keys.decrypt(message);
    if (content.isEmpty()) {
        printError(QStringLiteral("no content decrypted"));
        return NoContent;
    }
    return writeToStdout(content) ? Success : Failure;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tidewire-tool"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TIDEWIRE_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Web Push content-encryption keys (RFC 8291) and decryption of \"aes128gcm\" messages "
        "(RFC 8188).\n"
        "\n"
        "  keygen   prints a new key set, one \"name: value\" line each, in base64url without\n"
        "           padding: public-key and auth-secret (for the application server) and\n"
        "           private-key (keep it secret).\n"
        "  decrypt  decrypts a message body from FILE, or standard input when FILE is\n"
        "           missing or \"-\", and writes the content to standard output.\n"
        "\n"
        "Exit status: 0 done, 1 no content decrypted, 2 any other error (arguments, keys,\n"
        "input)."));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    const QCommandLineOption publicKeyOption(
        QStringLiteral("public-key"), QStringLiteral("decrypt: the receiver's public key."),
        QStringLiteral("base64url"));
    const QCommandLineOption privateKeyOption(
        QStringLiteral("private-key"), QStringLiteral("decrypt: the receiver's private key."),
        QStringLiteral("base64url"));
    const QCommandLineOption authSecretOption(
        QStringLiteral("auth-secret"), QStringLiteral("decrypt: the authentication secret."),
        QStringLiteral("base64url"));
    const QCommandLineOption base64Option(
        QStringLiteral("base64url"),
        QStringLiteral("decrypt: the message is base64url text, not raw octets."));
    parser.addOptions({publicKeyOption, privateKeyOption, authSecretOption, base64Option});
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("keygen or decrypt"));
    parser.addPositionalArgument(QStringLiteral("file"),
                                 QStringLiteral("decrypt: the message body."),
                                 QStringLiteral("[FILE]"));

    // QCommandLineParser::process() would exit with 1 on a usage error,
    // which here means "no content".
    if (!parser.parse(QCoreApplication::arguments())) {
        printError(parser.errorText());
        return Failure;
    }
    if (parser.isSet(helpOption))
        parser.showHelp(Success);
    if (parser.isSet(versionOption))
        parser.showVersion();

    const QStringList positional = parser.positionalArguments();
    const QString command = positional.value(0);
    if (command == QLatin1String("keygen")) {
        if (positional.size() > 1 || parser.isSet(publicKeyOption)
            || parser.isSet(privateKeyOption) || parser.isSet(authSecretOption)
            || parser.isSet(base64Option)) {
            printError(QStringLiteral("keygen takes no arguments"));
            return Failure;
        }
        return keygen();
    }
    if (command == QLatin1String("decrypt"))
        return decrypt(parser, publicKeyOption, privateKeyOption, authSecretOption, base64Option);

    printError(command.isEmpty() ? QStringLiteral("a command is needed: keygen or decrypt")
                                 : QStringLiteral("unknown command %1").arg(command));
    std::fputs(qUtf8Printable(parser.helpText()), stderr);
    return Failure;
}
