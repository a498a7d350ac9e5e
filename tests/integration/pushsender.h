// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TIDEWIRE_TESTS_PUSHSENDER_H
#define TIDEWIRE_TESTS_PUSHSENDER_H

// An application server for the tests: npm's web-push, run with Node.js,
// sends to the loopback push service and trusts its certificate.

#include <QtCore/QByteArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QString>
#include <QtCore/QStringList>

class PushSender
{
public:
    static constexpr int TimeoutMs = 120 * 1000;

    explicit PushSender(const QString &certificate)
        : m_certificate(certificate)
    { }

    struct Result
    {
        bool sent = false;
        QString output; // what the command printed, for failure messages
    };

    // `web-push send-notification`, which exits with 0 also when sending
    // fails: only its "Push message sent." tells.
    // extra: more options, such as --vapid-subject, --vapid-pubkey and
    // --vapid-pvtkey to sign the message (RFC 8292).
    Result sendNotification(const QString &endpoint, const QString &publicKey,
                            const QString &authSecret, const QByteArray &payload,
                            const QStringList &extra = {}) const
    {
        Result result;
        result.output = QString::fromUtf8(runNode(
            QStringList{cli(), QStringLiteral("send-notification"),
                        QStringLiteral("--endpoint=") + endpoint,
                        QStringLiteral("--key=") + publicKey,
                        QStringLiteral("--auth=") + authSecret,
                        QStringLiteral("--payload=") + QString::fromUtf8(payload)}
            + extra));
        result.sent = result.output.contains(QLatin1String("Push message sent."));
        return result;
    }

    // A VAPID key pair from `web-push generate-vapid-keys --json`:
    // {"publicKey", "privateKey"}, or {"error": output}.
    QJsonObject generateVapidKeys() const
    {
        const QByteArray output = runNode(
            {cli(), QStringLiteral("generate-vapid-keys"), QStringLiteral("--json")});
        const QJsonDocument keys = QJsonDocument::fromJson(output.trimmed());
        if (!keys.isObject())
            return {{QStringLiteral("error"), QString::fromUtf8(output)}};
        return keys.object();
    }

    // One request through push.mjs; its JSON answer, or {"error": ...}.
    QJsonObject request(const QString &url, const QStringList &options) const
    {
        const QByteArray output = runNode(QStringList{QStringLiteral(TIDEWIRE_PUSH_SCRIPT),
                                                      QStringLiteral(TIDEWIRE_NPM_MODULES_DIR), url}
                                          + options);
        QJsonParseError error;
        const QJsonDocument answer = QJsonDocument::fromJson(output.trimmed(), &error);
        if (!answer.isObject())
            return {{QStringLiteral("error"), QString::fromUtf8(output)}};
        return answer.object();
    }

private:
    static QString cli()
    {
        return QStringLiteral(TIDEWIRE_NPM_MODULES_DIR) + QStringLiteral("/web-push/src/cli.js");
    }

    QByteArray runNode(const QStringList &arguments) const
    {
        QProcess node;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("NODE_EXTRA_CA_CERTS"), m_certificate);
        node.setProcessEnvironment(environment);
        node.setProcessChannelMode(QProcess::MergedChannels);
        node.start(QStringLiteral(TIDEWIRE_NODE), arguments);
        if (!node.waitForFinished(TimeoutMs)) {
            node.kill();
            node.waitForFinished();
            return "node did not finish in time: " + node.readAll();
        }
        return node.readAll();
    }

    QString m_certificate;
};

#endif // TIDEWIRE_TESTS_PUSHSENDER_H
