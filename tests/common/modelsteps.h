// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TIDEWIRE_TESTS_MODELSTEPS_H
#define TIDEWIRE_TESTS_MODELSTEPS_H

// The steps of the model test: the fixed values they refer to, their text
// (a line of them pastes into replay_data()), and the shrinking of a
// sequence that fails to a short one.

#include <Tidewire/Connector>
#include <Tidewire/DistributorChooser>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMetaEnum>
#include <QtCore/QRandomGenerator>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtCore/QUuid>
#include <QtTest/QTest>

#include <array>
#include <chrono>
#include <memory>
#include <optional>

using Tidewire::Connector;
using Calls = QList<QStringList>;

namespace ModelTest {

// ---------------------------------------------------------------------------
// Fixed values the steps refer to

constexpr int SlotCount = 3;
const char SlotNames[SlotCount] = {'a', 'b', 'c'};

inline QString service(int slot)
{
    return QStringLiteral("model-") + QLatin1Char(SlotNames[slot]);
}

inline QString statePath(int slot)
{
    return QDir(qEnvironmentVariable("XDG_CONFIG_HOME"))
        .filePath(QStringLiteral("tidewire-") + service(slot));
}

inline QString url(const QByteArray &bytes)
{
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Two P-256 points of RFC 8291, section 5 (the sender's and the receiver's
// public keys), and a key one octet short, which is never sent.
const QByteArray PointA = QByteArray::fromBase64(
    "BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8",
    QByteArray::Base64UrlEncoding);
const QByteArray PointB = QByteArray::fromBase64(
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4",
    QByteArray::Base64UrlEncoding);

struct VapidChoice
{
    const char *name; // in the step's text
    QString given;    // what the application sets
    QString kept;     // what the connector keeps and sends
    bool usable;
};

const std::array<VapidChoice, 4> &vapidChoices()
{
    static const std::array<VapidChoice, 4> choices{{
        {"A", url(PointA), url(PointA), true},
        // Padded standard base64: kept in the form distributors expect.
        {"B", QString::fromLatin1(PointB.toBase64()), url(PointB), true},
        {"bad", url(PointA.left(64)), url(PointA.left(64)), false},
        {"none", QString(), QString(), false},
    }};
    return choices;
}

inline QString endpointValue(int n)
{
    // Some distributors hand out their registration API's address, which the
    // connector turns into the message API's.
    return n == 3 ? QStringLiteral("https://push.example/UP?n=3")
                  : QStringLiteral("https://push.example/") + QString::number(n);
}

const QString UnknownToken = QStringLiteral("{99999999-9999-4999-8999-999999999999}");
// The two distributors the user may have: the double's own, and another.
const QString TestDistributor = QStringLiteral("test-distributor");
const QString OtherDistributor = QStringLiteral("other.distributor");

const QString NotRegistering = QStringLiteral(
    "Not registering: the VAPID public key is not an uncompressed P-256 point in base64url.");
const QString RegistrationUnanswered
    = QStringLiteral("The distributor did not answer the registration.");
const QString NoDistributorFound = QStringLiteral("No UnifiedPush distributor found.");

// The limits the README gives.
constexpr std::chrono::milliseconds UnregisterLimit{5000};
constexpr std::chrono::milliseconds RegisterLimit{60000};

// The event store's bounds here, small so that a few events fill it:
// messages are refused once it holds StoreEvents events, and the other
// events have StoreReserve more. Its time limit is the shipped one, which the
// README gives.
constexpr int StoreEvents = 4;
constexpr int StoreReserve = 2;
constexpr int StoreMaxAgeHours = 4 * 24;
constexpr qint64 StoreMaxAge = qint64(StoreMaxAgeHours) * 60 * 60 * 1000;
// The store's clock when a sequence starts, in milliseconds since the epoch.
constexpr qint64 StartTime = Q_INT64_C(1700000000000);
// The receiver remembers the message ids of this many tokens, those least
// recently looked at forgotten first.
constexpr qsizetype RecentTokens = 16;

// ---------------------------------------------------------------------------
// Steps, and their text: a line of them pastes into replay_data().
//
//   a:create  a:create-nodist  a:destroy  restart    connectors of service a, all
//   a:register:1  a:register:2                      registerClient("d1" / "d2")
//   a:unregister                                    unregisterClient()
//   a:vapid:A  a:vapid:B  a:vapid:bad  a:vapid:none setVapidPublicKey
//   a:require:1  a:require:0                        setVapidPublicKeyRequired
//   a:keys                                          contentEncryptionPublicKey()
//   a:expire                                        the running time limit passes
//   endpoint:T:N  failed:T  unregistered:T          the distributor answers for
//                                                   token T with endpoint N (1-3)
//   failed:T:net                                    ... failed with NETWORK, not
//                                                   INTERNAL_ERROR
//   message:T:N                                     push message N (1-3) for token T
//   hold  loop                                      the application is busy until
//                                                   the event loop runs again
//   later:H                                         H hours pass on the store's clock
//   choose:D  gone:D  back:D                        the user saves distributor D (t: the
//                                                   double's own, o: another one) with a
//                                                   DistributorChooser, uninstalls it, or
//                                                   installs it again
// where T is a, b or c (that service's token: its connector's, else its state
// file's, else none), #k (the k-th token sent in this sequence), unknown, or
// empty (which the receiver drops).

enum class Op {
    Create,
    CreateWithoutDistributor,
    Destroy,
    Restart,
    Register,
    Unregister,
    Vapid,
    Require,
    Keys,
    Expire,
    NewEndpoint,
    RegistrationFailed,
    Unregistered,
    Message,
    Hold,
    Loop,
    Later,
    Choose,
    Gone,
    Back,
};

struct TokenRef
{
    enum Kind { OfSlot, Seen, Unknown, Empty } kind = Empty;
    int index = 0; // slot, or number of the token seen (from 1)
};

struct Step
{
    Op op = Op::Restart;
    int slot = 0;
    int value = 0; // description, VAPID choice, requirement, endpoint, message or hours
    TokenRef token;
};

inline QString tokenText(const TokenRef &ref)
{
    switch (ref.kind) {
    case TokenRef::OfSlot:
        return QString(QLatin1Char(SlotNames[ref.index]));
    case TokenRef::Seen:
        return QLatin1Char('#') + QString::number(ref.index);
    case TokenRef::Unknown:
        return QStringLiteral("unknown");
    case TokenRef::Empty:
        return QStringLiteral("empty");
    }
    return {};
}

inline QString stepText(const Step &step)
{
    const QString slot = QString(QLatin1Char(SlotNames[step.slot])) + QLatin1Char(':');
    switch (step.op) {
    case Op::Create:
        return slot + QStringLiteral("create");
    case Op::CreateWithoutDistributor:
        return slot + QStringLiteral("create-nodist");
    case Op::Destroy:
        return slot + QStringLiteral("destroy");
    case Op::Restart:
        return QStringLiteral("restart");
    case Op::Register:
        return slot + QStringLiteral("register:") + QString::number(step.value);
    case Op::Unregister:
        return slot + QStringLiteral("unregister");
    case Op::Vapid:
        return slot + QStringLiteral("vapid:") + QLatin1String(vapidChoices().at(step.value).name);
    case Op::Require:
        return slot + QStringLiteral("require:") + QString::number(step.value);
    case Op::Keys:
        return slot + QStringLiteral("keys");
    case Op::Expire:
        return slot + QStringLiteral("expire");
    case Op::NewEndpoint:
        return QStringLiteral("endpoint:") + tokenText(step.token) + QLatin1Char(':')
            + QString::number(step.value);
    case Op::RegistrationFailed:
        return QStringLiteral("failed:") + tokenText(step.token)
            + (step.value == 2 ? QStringLiteral(":net") : QString());
    case Op::Unregistered:
        return QStringLiteral("unregistered:") + tokenText(step.token);
    case Op::Message:
        return QStringLiteral("message:") + tokenText(step.token) + QLatin1Char(':')
            + QString::number(step.value);
    case Op::Hold:
        return QStringLiteral("hold");
    case Op::Loop:
        return QStringLiteral("loop");
    case Op::Later:
        return QStringLiteral("later:") + QString::number(step.value);
    case Op::Choose:
    case Op::Gone:
    case Op::Back:
        return QLatin1String(step.op == Op::Choose ? "choose:" : step.op == Op::Gone ? "gone:" : "back:")
            + QLatin1Char(step.value == 0 ? 't' : 'o');
    }
    return {};
}

inline QString stepsText(const QList<Step> &steps)
{
    QStringList words;
    for (const Step &step : steps)
        words.append(stepText(step));
    return words.join(QLatin1Char(' '));
}

inline std::optional<int> slotOf(const QString &text)
{
    for (int slot = 0; slot < SlotCount; ++slot)
        if (text == QLatin1Char(SlotNames[slot]))
            return slot;
    return std::nullopt;
}

inline std::optional<TokenRef> parseToken(const QString &text)
{
    if (const std::optional<int> slot = slotOf(text))
        return TokenRef{TokenRef::OfSlot, *slot};
    if (text == QLatin1String("unknown"))
        return TokenRef{TokenRef::Unknown, 0};
    if (text == QLatin1String("empty"))
        return TokenRef{TokenRef::Empty, 0};
    bool ok = false;
    const int n = text.startsWith(QLatin1Char('#')) ? text.mid(1).toInt(&ok) : 0;
    if (ok && n > 0)
        return TokenRef{TokenRef::Seen, n};
    return std::nullopt;
}

inline std::optional<Step> parseStep(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char(':'));
    Step step;
    if (parts == QStringList{QStringLiteral("restart")})
        return step;
    if (parts == QStringList{QStringLiteral("hold")}) {
        step.op = Op::Hold;
        return step;
    }
    if (parts == QStringList{QStringLiteral("loop")}) {
        step.op = Op::Loop;
        return step;
    }
    const QString &head = parts.first();
    if (head == QLatin1String("choose") || head == QLatin1String("gone")
        || head == QLatin1String("back")) {
        if (parts.size() != 2 || (parts.at(1) != QLatin1String("t") && parts.at(1) != QLatin1String("o")))
            return std::nullopt;
        step.op = head == QLatin1String("choose") ? Op::Choose
            : head == QLatin1String("gone")       ? Op::Gone
                                                  : Op::Back;
        step.value = parts.at(1) == QLatin1String("t") ? 0 : 1;
        return step;
    }
    if (head == QLatin1String("later")) {
        bool ok = false;
        step.op = Op::Later;
        step.value = parts.value(1).toInt(&ok);
        if (parts.size() != 2 || !ok || step.value < 1)
            return std::nullopt;
        return step;
    }
    if (head == QLatin1String("endpoint") || head == QLatin1String("failed")
        || head == QLatin1String("unregistered") || head == QLatin1String("message")) {
        const bool numbered = head == QLatin1String("endpoint") || head == QLatin1String("message");
        const bool network = head == QLatin1String("failed") && parts.size() == 3
            && parts.at(2) == QLatin1String("net");
        const qsizetype size = numbered || network ? 3 : 2;
        if (parts.size() != size)
            return std::nullopt;
        const std::optional<TokenRef> token = parseToken(parts.at(1));
        if (!token)
            return std::nullopt;
        step.token = *token;
        if (head == QLatin1String("failed")) {
            step.op = Op::RegistrationFailed;
            step.value = network ? 2 : 0;
        } else if (head == QLatin1String("unregistered")) {
            step.op = Op::Unregistered;
        } else {
            step.op = head == QLatin1String("message") ? Op::Message : Op::NewEndpoint;
            step.value = parts.at(2).toInt();
            if (step.value < 1 || step.value > 3)
                return std::nullopt;
        }
        return step;
    }
    const std::optional<int> slot = slotOf(head);
    if (!slot || parts.size() < 2)
        return std::nullopt;
    step.slot = *slot;
    const QString &verb = parts.at(1);
    const QString argument = parts.value(2);
    const bool plain = parts.size() == 2;
    if (verb == QLatin1String("create") && plain)
        step.op = Op::Create;
    else if (verb == QLatin1String("create-nodist") && plain)
        step.op = Op::CreateWithoutDistributor;
    else if (verb == QLatin1String("destroy") && plain)
        step.op = Op::Destroy;
    else if (verb == QLatin1String("unregister") && plain)
        step.op = Op::Unregister;
    else if (verb == QLatin1String("keys") && plain)
        step.op = Op::Keys;
    else if (verb == QLatin1String("expire") && plain)
        step.op = Op::Expire;
    else if (verb == QLatin1String("register")
             && (argument == QLatin1String("1") || argument == QLatin1String("2")))
        step = Step{Op::Register, *slot, argument.toInt(), {}};
    else if (verb == QLatin1String("require")
             && (argument == QLatin1String("0") || argument == QLatin1String("1")))
        step = Step{Op::Require, *slot, argument.toInt(), {}};
    else if (verb == QLatin1String("vapid") && parts.size() == 3) {
        step.op = Op::Vapid;
        step.value = -1;
        for (int i = 0; i < int(vapidChoices().size()); ++i)
            if (argument == QLatin1String(vapidChoices().at(i).name))
                step.value = i;
        if (step.value < 0)
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    return step;
}

inline std::optional<QList<Step>> parseSteps(const QString &text)
{
    QList<Step> steps;
    for (const QString &word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const std::optional<Step> step = parseStep(word);
        if (!step)
            return std::nullopt;
        steps.append(*step);
    }
    return steps;
}


// Drops steps while the sequence still fails (fails(steps) is true),
// largest chunks first.
template <typename Fails>
QList<Step> shrink(Fails &&fails, QList<Step> steps)
{
    for (qsizetype chunk = steps.size() / 2; chunk >= 1;) {
        bool removed = false;
        for (qsizetype at = 0; at + chunk <= steps.size();) {
            QList<Step> shorter = steps;
            shorter.remove(at, chunk);
            if (fails(shorter)) {
                steps = shorter;
                removed = true;
            } else {
                at += chunk;
            }
        }
        if (!removed)
            chunk /= 2;
    }
    return steps;
}

} // namespace ModelTest

#endif // TIDEWIRE_TESTS_MODELSTEPS_H
