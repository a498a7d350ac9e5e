// SPDX-License-Identifier: LGPL-2.1-or-later
// tidewire-tool: makes Web Push content-encryption keys and decrypts
// "aes128gcm" message bodies (RFC 8291, RFC 8188) with them.

#include <Tidewire/ContentEncryption>

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QHash>

#include <cstdio>
#include <optional>

using Tidewire::ContentEncryption;

namespace {

// Exit codes.
constexpr int Success = 0;
constexpr int NoContent = 1; // the message did not decrypt, or holds no content
constexpr int Failure = 2; // bad arguments, unusable keys, unreadable input

// The text is passed as an argument, not as the format string, so a percent sign in a file name
// prints as it stands. Messages go to standard error because standard output carries only keys or
// decrypted content.
void printError(const QString &text)
{
    std::fprintf(stderr, "tidewire-tool: %s\n", qUtf8Printable(text));
}

// Base64url without padding: the form in which a browser's push
// subscription hands these keys to application servers.
QByteArray toBase64Url(const QByteArray &bytes)
{
    // Omitting the padding shortens a 16-octet secret from 24 characters to 22, and a 65-octet
    // public key from 88 to 87. fromBase64Url() reads both forms back.
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// Accepts base64url with or without padding; line breaks and other white
// space are ignored.
std::optional<QByteArray> fromBase64Url(const QByteArray &text)
{
    // White space has to go before decoding, since the strict decoder below rejects characters
    // outside the alphabet. For example, "QUJD\nREVG" becomes "QUJDREVG" and decodes to "ABCDEF".
    QByteArray compact;
    compact.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, an octet from 0x80 up would be negative and turn into a huge code
        // point; the cast keeps it within 0 to 255.
        if (!QChar::isSpace(uchar(c)))
            compact.append(c);
    }
    // Without the abort flag the decoder would skip invalid characters and return octets for a
    // damaged key or message. Empty text is no error: it decodes to an empty array, so callers
    // must handle that themselves.
    auto decoded = QByteArray::fromBase64Encoding(
        compact, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return *std::move(decoded);
}

// True only when every octet was accepted and flushed, so a full disk behind a redirection becomes
// a failure instead of a silently cut output. QFile does not own a handle opened this way, so its
// destructor leaves stdout open.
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
    // The three names must stay the ones readKeyFile() accepts; their order is free, because the
    // reader looks values up by name. Unpadded base64url contains neither ':' nor '=', so a value
    // cannot be confused with a separator.
    const QByteArray text = "public-key: " + toBase64Url(keys.publicKey())
        + "\nauth-secret: " + toBase64Url(keys.authSecret())
        + "\nprivate-key: " + toBase64Url(keys.privateKey()) + '\n';
    return writeToStdout(text) ? Success : Failure;
}

// Where decrypt reads its input: a file, or standard input for "-".
bool openInput(QFile &file, const QString &fileName)
{
    // A QFile opened on stdin has no file name, which is why callers put the name they were given
    // into their error messages, next to errorString().
    if (fileName == QLatin1String("-"))
        return file.open(stdin, QIODevice::ReadOnly);
    file.setFileName(fileName);
    return file.open(QIODevice::ReadOnly);
}

// The keys of a key file, as keygen prints them: "name: value" lines (or
// "name=value"), blank lines and "#" comments allowed. Empty with an error
// printed when the file cannot be read or holds something else.
std::optional<QHash<QString, QByteArray>> readKeyFile(const QString &fileName)
{
    QFile file;
    if (!openInput(file, fileName)) {
        printError(QStringLiteral("cannot read %1: %2").arg(fileName, file.errorString()));
        return std::nullopt;
    }
    // A key file is a few hundred octets; a bound keeps a wrong file name
    // (a device, a large file) from being read whole.
    constexpr qint64 MaxKeyFileSize = 64 * 1024;
    // Reading one octet beyond the limit tells a file of exactly 65536 octets, which is accepted,
    // from a longer one, without asking for a size that a pipe or device cannot give.
    const QByteArray text = file.read(MaxKeyFileSize + 1);
    if (text.size() > MaxKeyFileSize) {
        printError(QStringLiteral("%1 is too large for a key file").arg(fileName));
        return std::nullopt;
    }
    QHash<QString, QByteArray> keys;
    int lineNumber = 0;
    for (const QByteArray &rawLine : text.split('\n')) {
        ++lineNumber;
        // Trimming also removes the '\r' of files with CRLF line ends, and lets names and comments
        // be indented.
        const QByteArray line = rawLine.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        // The earlier of ':' and '=' separates name and value; a later one belongs to the value.
        // In "public-key: BAbc=" the ':' at 10 wins over the padding. In "private-key=QUI=" there
        // is no ':', so the first '=' at 11 is taken and the value keeps its padding, "QUI=".
        qsizetype separator = line.indexOf(':');
        const qsizetype equals = line.indexOf('=');
        if (separator < 0 || (equals >= 0 && equals < separator))
            separator = equals;
        // Error output never echoes a line: it may hold a key.
        if (separator <= 0) {
            // Reached when the line has no separator (-1) and also when it begins with one (0),
            // which leaves no name.
            printError(QStringLiteral("%1, line %2: not a \"name: value\" line")
                           .arg(fileName)
                           .arg(lineNumber));
            return std::nullopt;
        }
        const QString name = QString::fromLatin1(line.left(separator).trimmed());
        if (name != QLatin1String("public-key") && name != QLatin1String("private-key")
            && name != QLatin1String("auth-secret")) {
            // Not even the name: a padded key ends with '=' and would pass for one.
            printError(QStringLiteral("%1, line %2: an unknown name; the names are public-key, "
                                      "private-key and auth-secret")
                           .arg(fileName)
                           .arg(lineNumber));
            return std::nullopt;
        }
        // QHash::insert() would replace the earlier value without notice, leaving it unclear which
        // key was used. The name may be printed here, since it has been matched against the three
        // known ones.
        if (keys.contains(name)) {
            printError(QStringLiteral("%1, line %2: a second %3")
                           .arg(fileName)
                           .arg(lineNumber)
                           .arg(name));
            return std::nullopt;
        }
        // The value is stored as text; decrypt() decodes it. A name with nothing after the
        // separator still counts as present.
        keys.insert(name, line.mid(separator + 1).trimmed());
    }
    // Absent names are not an error here, because the public key may come from the command line;
    // decrypt() checks that the set is complete.
    return keys;
}

// Checks run from cheap to costly: arguments, then the key file, then the key set, and only then
// is the message opened. A key problem is therefore reported without waiting for a message on
// standard input. All of these failures return Failure; NoContent is kept for the decryption
// itself.
int decrypt(const QCommandLineParser &parser, const QCommandLineOption &publicKeyOption,
            const QCommandLineOption &keyFileOption, const QCommandLineOption &base64Option)
{
    if (!parser.isSet(keyFileOption)) {
        printError(QStringLiteral("--key-file is required"));
        return Failure;
    }
    // The first positional argument is the command itself, which main() has already matched.
    const QStringList files = parser.positionalArguments().mid(1);
    if (files.size() > 1) {
        printError(QStringLiteral("decrypt takes one file"));
        return Failure;
    }
    const QString keyFileName = parser.value(keyFileOption);
    const QString fileName = files.value(0, QStringLiteral("-"));
    // Standard input can be read only once. This also catches "decrypt --key-file -" without a
    // FILE, since a missing FILE defaults to "-" just above.
    if (keyFileName == QLatin1String("-") && fileName == QLatin1String("-")) {
        printError(QStringLiteral("the keys and the message cannot both come from standard "
                                  "input: name the message's FILE"));
        return Failure;
    }

    const auto keyFile = readKeyFile(keyFileName);
    if (!keyFile)
        return Failure;
    QHash<QString, QByteArray> keyTexts = *keyFile;
    if (parser.isSet(publicKeyOption)) {
        const QByteArray publicKey = parser.value(publicKeyOption).toLatin1();
        // Giving the key in both places is allowed when they agree. The comparison is on the text,
        // before decoding, so a padded and an unpadded spelling of the same key count as
        // different.
        if (keyTexts.contains(QStringLiteral("public-key"))
            && keyTexts.value(QStringLiteral("public-key")) != publicKey) {
            printError(QStringLiteral("--public-key differs from the public-key in %1")
                           .arg(keyFileName));
            return Failure;
        }
        keyTexts.insert(QStringLiteral("public-key"), publicKey);
    }
    // Both arrays share one index, and the order is that of the constructor arguments below:
    // public, private, auth secret. All three are QByteArray, so the compiler would not notice a
    // swap.
    QByteArray keyOctets[3];
    const QString keyNames[3] = {QStringLiteral("public-key"), QStringLiteral("private-key"),
                                 QStringLiteral("auth-secret")};
    for (int i = 0; i < 3; ++i) {
        const auto text = keyTexts.constFind(keyNames[i]);
        // The public key gets its own message because it has two possible sources; the other two
        // can only come from the key file.
        if (text == keyTexts.cend()) {
            printError(i == 0 ? QStringLiteral("no public key: give --public-key or a public-key "
                                               "line in %1")
                                    .arg(keyFileName)
                              : QStringLiteral("%1 holds no %2").arg(keyFileName, keyNames[i]));
            return Failure;
        }
        const auto decoded = fromBase64Url(*text);
        if (!decoded) {
            printError(QStringLiteral("the %1 is not base64url").arg(keyNames[i]));
            return Failure;
        }
        keyOctets[i] = *decoded;
    }
    const ContentEncryption keys(keyOctets[0], keyOctets[1], keyOctets[2]);
    // Decoding has only shown that the text is base64url; whether the octets make a usable key set
    // is decided here, before any input is read.
    if (!keys.hasKeys()) {
        printError(QStringLiteral("the key set is not usable: a public key of 65 octets, a "
                                  "private key of 1 to 32 octets and an auth secret of 16 "
                                  "octets are needed"));
        return Failure;
    }

    QFile input;
    if (!openInput(input, fileName)) {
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
    // An empty result stands for both a failed decryption and a message without content, so the
    // two share one exit code and nothing is written to standard output.
    if (content.isEmpty()) {
        printError(QStringLiteral("no content decrypted"));
        return NoContent;
    }
    // The content goes out octet for octet, with no newline added, so binary content survives a
    // redirection.
    return writeToStdout(content) ? Success : Failure;
}

} // namespace

// Parses the command line, answers help and version, refuses secrets given as arguments, and then
// hands over to keygen() or decrypt(), whose result becomes the exit status.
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
        "           private-key (keep it secret). Redirect it to a file that only you\n"
        "           can read: decrypt reads its keys from there.\n"
        "  decrypt  decrypts a message body from FILE, or standard input when FILE is\n"
        "           missing or \"-\", with the keys of --key-file, and writes the content\n"
        "           to standard output.\n"
        "\n"
        "Exit status: 0 done, 1 no content decrypted, 2 any other error (arguments, keys,\n"
        "input)."));
    // Unlike process(), parse() does not act on the help and version options, so they are kept
    // here and tested by hand after parsing.
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    const QCommandLineOption publicKeyOption(
        QStringLiteral("public-key"),
        QStringLiteral("decrypt: the receiver's public key, unless the key file holds it."),
        QStringLiteral("base64url"));
    const QCommandLineOption keyFileOption(
        QStringLiteral("key-file"),
        QStringLiteral("decrypt: the receiver's keys as keygen prints them (private-key and "
                       "auth-secret lines, public-key optional); - for standard input."),
        QStringLiteral("file"));
    const QCommandLineOption base64Option(
        QStringLiteral("base64url"),
        QStringLiteral("decrypt: the message is base64url text, not raw octets."));
    // Secrets as arguments are refused: every user of the machine can read a
    // process's command line. The options are still known, so that the
    // refusal can say what to do instead.
    QCommandLineOption privateKeyOption(QStringLiteral("private-key"), QString(),
                                        QStringLiteral("base64url"));
    QCommandLineOption authSecretOption(QStringLiteral("auth-secret"), QString(),
                                        QStringLiteral("base64url"));
    // The value name given to both options makes them take a value, so "--private-key=X" parses
    // and reaches the refusal below rather than ending as a usage error.
    privateKeyOption.setFlags(QCommandLineOption::HiddenFromHelp);
    authSecretOption.setFlags(QCommandLineOption::HiddenFromHelp);
    // The parser stores copies, so flags have to be set before this call; a later change to the
    // local objects would not reach it.
    parser.addOptions({publicKeyOption, keyFileOption, base64Option, privateKeyOption,
                       authSecretOption});
    // These declarations only feed the help text. The parser does not enforce the number of
    // positional arguments, so each command checks its own.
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
    // showHelp() and showVersion() end the process, so nothing below runs after them. Help comes
    // first and wins when both are given.
    if (parser.isSet(helpOption))
        parser.showHelp(Success);
    if (parser.isSet(versionOption))
        parser.showVersion();

    // Runs before the command is looked at, so the refusal holds for keygen and unknown commands
    // too. Only the option's name is printed, not its value.
    for (const QCommandLineOption *secret : {&privateKeyOption, &authSecretOption}) {
        if (parser.isSet(*secret)) {
            printError(QStringLiteral("--%1 is not accepted: other users of this machine can "
                                      "read a command line. Write the keys to a file, as "
                                      "keygen prints them, and pass --key-file FILE (or "
                                      "--key-file - for standard input)")
                           .arg(secret->names().constFirst()));
            return Failure;
        }
    }

    const QStringList positional = parser.positionalArguments();
    // value(0) gives an empty string when no command was typed, which the last error message below
    // tells apart from an unknown one.
    const QString command = positional.value(0);
    if (command == QLatin1String("keygen")) {
        // Options meant for decrypt are refused rather than ignored, so that nobody believes they
        // influenced the new keys.
        if (positional.size() > 1 || parser.isSet(publicKeyOption)
            || parser.isSet(keyFileOption) || parser.isSet(base64Option)) {
            printError(QStringLiteral("keygen takes no arguments"));
            return Failure;
        }
        return keygen();
    }
    if (command == QLatin1String("decrypt"))
        return decrypt(parser, publicKeyOption, keyFileOption, base64Option);

    printError(command.isEmpty() ? QStringLiteral("a command is needed: keygen or decrypt")
                                 : QStringLiteral("unknown command %1").arg(command));
    // Here the help accompanies an error, so it goes to standard error and the status stays
    // Failure, unlike an explicit --help.
    std::fputs(qUtf8Printable(parser.helpText()), stderr);
    return Failure;
}
