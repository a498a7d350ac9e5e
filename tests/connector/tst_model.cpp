// SPDX-License-Identifier: LGPL-2.1-or-later
// A small model of the connector's command queue, of the distributor's
// answers and of the event store that keeps every one of them until a
// connector that claimed its token takes it, checked step by step against
// real connectors in a real JVM.
//
// Three service names, each with at most one connector and one state file,
// go through random sequences of what an application and a distributor do:
// the connector's operations, construction and destruction, answers for the
// token in flight, for another connector's token, for a token nobody has and
// for the empty token, silence until a time limit passes, push messages,
// restarts over the state files and the store, an application busy while
// events come, and days without the application. After every step the model
// and the connectors must agree on the calls into Distributor, the states,
// endpoints, signals, running time limits, warnings, state files, the tokens
// claimed and the events kept.
//
// Events reach the connectors as on a device: through the shipped Inbox and
// EventStore (a receiver double hands each one over), which store every
// event and hand it over once a live connector has claimed its token, in a
// folder of their own, on a clock that the test sets forward and with small
// bounds. A connector claims its token once control is back in its event
// loop, after its construction and after its token changed; the event loop
// runs after every step unless the application is busy (from "hold" until
// "loop").
//
// A failing sequence is shrunk to a short one and printed as a line of steps
// that pastes into replay_data(). The sequences are reproducible from their
// seed. For a longer run by hand:
//   TIDEWIRE_MODEL_SEQUENCES=20000 TIDEWIRE_MODEL_STEPS=60 ./tst_model randomSequences
// and TIDEWIRE_MODEL_SEED=<n> starts from another seed than the fixed one.

#include "jvmfixture.h"
#include "../common/logrecorder.h"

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

namespace {

// ---------------------------------------------------------------------------
// Fixed values the steps refer to

constexpr int SlotCount = 3;
const char SlotNames[SlotCount] = {'a', 'b', 'c'};

QString service(int slot)
{
    return QStringLiteral("model-") + QLatin1Char(SlotNames[slot]);
}

QString statePath(int slot)
{
    return QDir(qEnvironmentVariable("XDG_CONFIG_HOME"))
        .filePath(QStringLiteral("tidewire-") + service(slot));
}

QString url(const QByteArray &bytes)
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

QString endpointValue(int n)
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

QString tokenText(const TokenRef &ref)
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

QString stepText(const Step &step)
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

QString stepsText(const QList<Step> &steps)
{
    QStringList words;
    for (const Step &step : steps)
        words.append(stepText(step));
    return words.join(QLatin1Char(' '));
}

std::optional<int> slotOf(const QString &text)
{
    for (int slot = 0; slot < SlotCount; ++slot)
        if (text == QLatin1Char(SlotNames[slot]))
            return slot;
    return std::nullopt;
}

std::optional<TokenRef> parseToken(const QString &text)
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

std::optional<Step> parseStep(const QString &text)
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

std::optional<QList<Step>> parseSteps(const QString &text)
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

// ---------------------------------------------------------------------------
// The model

enum Command { NoCommand, Register, Unregister };

// What the state file holds, as far as the next connector reads it.
struct ModelFile
{
    QString token;
    QString endpoint;
    QString description;
    QString vapidKey;
    bool vapidRequired = false;
    QByteArray publicKey; // empty: no key set stored
    QString distributor;  // the distributor that holds the token
};

struct ModelConnector
{
    int slot = 0;
    int order = 0; // place in the order of creation
    bool hasDistributor = true;
    QString distributor;      // the bound distributor's name
    QString tokenDistributor; // the distributor that holds the token
    QString token; // may be a placeholder until the register call shows it
    QString endpoint;
    QString description;
    QString vapidKey; // as the connector keeps it
    bool vapidRequired = false;
    Connector::State state = Connector::Unregistered;
    Connector::RegistrationFailure failure = Connector::NoFailure; // why state is Error
    bool retried = false;         // the Register in flight is the retry after a failure
    Command inFlight = NoCommand; // sent, not yet answered; its time limit runs
    QList<Command> queue;         // waiting, oldest first
    QByteArray publicKey;         // content keys' public half; empty: none
    QStringList signalLog;        // expected since the last check
    QString claimed;              // the token whose events the receiver hands over to it
    bool claimPending = false;    // a claim waits for the event loop
    bool takePending = false;     // told that events wait: takes them when the event loop runs
};

// A distributor's event as the receiver takes it.
struct ModelEvent
{
    Op kind = Op::Message; // NewEndpoint, RegistrationFailed, Unregistered or Message
    QString token;
    QString text; // the endpoint or the reason
    QString id;   // a message's id; empty: none
    QByteArray body;
    qint64 time = 0;     // arrival on the store's clock
    qint64 sequence = 0; // place in the store

    static ModelEvent of(Op kind, const QString &token, const QString &text = {},
                         const QString &id = {}, const QByteArray &body = {})
    {
        ModelEvent event;
        event.kind = kind;
        event.token = token;
        event.text = text;
        event.id = id;
        event.body = body;
        return event;
    }

    bool hasId() const { return kind == Op::Message && !id.isEmpty(); }

    QString actionName() const
    {
        switch (kind) {
        case Op::NewEndpoint:
            return QStringLiteral("NEW_ENDPOINT");
        case Op::RegistrationFailed:
            return QStringLiteral("REGISTRATION_FAILED");
        case Op::Unregistered:
            return QStringLiteral("UNREGISTERED");
        default:
            return QStringLiteral("MESSAGE");
        }
    }
};

// How the receiver last saw a message id.
enum class Seen { Stored, Delivered };

// A call that waits in the event loop: a connector's claim, or its taking
// of the stored events it was told of.
struct LoopCall
{
    int slot;
    bool take;
};

class Model
{
public:
    struct ServiceState
    {
        std::optional<ModelConnector> connector;
        std::optional<ModelFile> file;
    };

    std::array<ServiceState, SlotCount> perService;
    Calls calls;          // expected calls into Distributor since the last check
    QStringList warnings; // expected since the last check
    QString fault;        // the model's own rules broken: a fault of the model

    QList<ModelEvent> store;    // what the event store keeps, oldest first
    bool storeRead = true;      // this process has read the store
    QList<LoopCall> loopQueue;  // claims and takes that wait for the event loop, in order
    qint64 now = StartTime;     // the store's clock
    QStringList javaWarnings;   // the store's warnings expected since the last check

    // Every live connector in order of creation: the order in which a
    // distributor callback reaches them.
    QList<int> liveOrder() const
    {
        QList<int> live;
        for (int slot = 0; slot < SlotCount; ++slot)
            if (perService[slot].connector)
                live.append(slot);
        std::sort(live.begin(), live.end(), [this](int x, int y) {
            return perService[x].connector->order < perService[y].connector->order;
        });
        return live;
    }

    // The token a step names by its service: the connector's, else the
    // state file's, else none.
    QString tokenOf(int slot) const
    {
        if (perService[slot].connector)
            return perService[slot].connector->token;
        return perService[slot].file ? perService[slot].file->token : QString();
    }

    void create(int slot, bool distributor)
    {
        ModelConnector &c = perService[slot].connector.emplace();
        c.slot = slot;
        c.order = nextOrder++;
        c.hasDistributor = distributor;
        // Whatever its token is when the event loop runs.
        c.claimPending = true;
        loopQueue.append({slot, false});
        if (const std::optional<ModelFile> &file = perService[slot].file) {
            c.token = file->token;
            c.endpoint = file->endpoint;
            c.description = file->description;
            c.vapidKey = file->vapidKey;
            c.vapidRequired = file->vapidRequired;
            c.publicKey = file->publicKey;
            // A file that exists but gives nothing to go on is named.
            if (c.token.isEmpty() && c.publicKey.isEmpty())
                warnings.append(LogRecorder::client(
                    QStringLiteral("The client state file \"%1\" holds no usable registration")
                        .arg(QDir::toNativeSeparators(statePath(slot)))));
        }
        if (const std::optional<ModelFile> &file = perService[slot].file)
            c.tokenDistributor = file->distributor;
        calls.append({QStringLiteral("selectDistributor"), QString()});
        // The double selects the saved distributor while it is installed,
        // else its own while that is.
        QString chosen;
        if (distributor)
            chosen = !saved.isEmpty() && !missing.contains(saved) ? saved
                : !missing.contains(TestDistributor)              ? TestDistributor
                                                                  : QString();
        bool moved = false;
        if (!c.token.isEmpty() && !c.tokenDistributor.isEmpty() && c.tokenDistributor != chosen) {
            // The registration belongs to its distributor: gone, it is
            // forgotten; another one chosen, it moves there.
            if (missing.contains(c.tokenDistributor)) {
                lose(slot);
                c.signalLog.clear();
                return;
            }
            if (chosen.isEmpty()) {
                chosen = c.tokenDistributor;
            } else {
                calls.append({QStringLiteral("<init>"), c.tokenDistributor});
                calls.append({QStringLiteral("unregister"), c.token});
                forget(slot);
                moved = true;
            }
        }
        if (chosen.isEmpty()) {
            warnings.append(LogRecorder::client(NoDistributorFound));
            c.hasDistributor = false;
            c.state = Connector::NoDistributor;
        } else {
            bind(c, chosen);
            if (!c.token.isEmpty() && c.tokenDistributor.isEmpty())
                c.tokenDistributor = chosen; // a file of an earlier version
            // A stored registration is renewed with its stored token.
            if (!c.token.isEmpty() || moved)
                registerClient(c, c.description);
        }
        // Nobody can be connected while the constructor runs.
        c.signalLog.clear();
    }

    // The distributors the user has, as the double reports them.
    QSet<QString> missing;
    QString saved;

    // The user chose a distributor: saved, and every live connector moves
    // to it, in order of creation.
    void choose(const QString &name)
    {
        if (missing.contains(name)) {
            warnings.append(LogRecorder::client(
                QStringLiteral("Not saving \"%1\": it is not a UnifiedPush distributor that can be "
                               "used here")
                    .arg(name)));
            return;
        }
        if (saved != name) {
            calls.append({QStringLiteral("saveDistributor"), name});
            saved = name;
        }
        for (int slot : liveOrder())
            moveTo(slot, name);
    }

    void moveTo(int slot, const QString &name)
    {
        ModelConnector &c = *perService[slot].connector;
        if (name == c.distributor)
            return;
        const bool registered = !c.token.isEmpty();
        Command last = c.inFlight;
        for (Command command : std::as_const(c.queue))
            if (command != NoCommand)
                last = command;
        const bool again = registered && last != Unregister;
        if (registered) {
            c.inFlight = NoCommand;
            if (!missing.contains(c.tokenDistributor)) {
                calls.append({QStringLiteral("<init>"), c.tokenDistributor});
                calls.append({QStringLiteral("unregister"), c.token});
            }
            forget(slot);
        }
        bind(c, name);
        // A failure was the old distributor's.
        if (c.state == Connector::NoDistributor || c.state == Connector::Error)
            changeState(c, Connector::Unregistered);
        if (again)
            registerClient(c, c.description);
        else
            runQueue(c);
    }

    // Tells the distributor nothing and keeps the state file.
    void destroy(int slot)
    {
        perService[slot].connector.reset();
        unregistering[slot] = false; // a request still queued dies with it
        // and so do its claim and its taking
        loopQueue.removeIf([slot](const LoopCall &call) { return call.slot == slot; });
    }

    // Whether a live connector has claimed the token: the receiver then
    // hands the token's events over rather than keeping them.
    bool claimed(const QString &token) const
    {
        return !token.isEmpty()
            && std::any_of(perService.cbegin(), perService.cend(), [&token](const ServiceState &s) {
                   return s.connector && s.connector->claimed == token;
               });
    }

    // What the distributor sends, as the receiver takes it: kept first,
    // and a message with an id acknowledged once kept; then each live
    // connector that has claimed its token is told, and takes it from the
    // store when its event loop runs. A message with an id seen lately is
    // dropped, and acknowledged again.
    void receive(ModelEvent event)
    {
        if (event.token.isEmpty())
            return; // the token says whose it is: the receiver drops it
        event.time = now;
        if (event.hasId()) {
            if (lookUp(event.token, event.id)) {
                storeAcknowledges(event);
                return;
            }
        }
        if (!keep(event))
            return;
        for (int slot : liveOrder()) {
            ModelConnector &c = *perService[slot].connector;
            if (c.claimed != event.token || c.takePending)
                continue;
            c.takePending = true;
            loopQueue.append({slot, true});
        }
    }

    // The event loop runs, in the order the calls were posted: a claim
    // takes the connector's token as it is now, and what the store kept for
    // that token is delivered; a take delivers what the store keeps for the
    // claimed token, unless a claim still waits.
    void loop()
    {
        while (!loopQueue.isEmpty()) {
            const LoopCall call = loopQueue.takeFirst();
            ModelConnector &c = *perService[call.slot].connector;
            if (call.take) {
                c.takePending = false;
                if (!c.claimPending && !c.claimed.isEmpty())
                    deliverStored(QString(c.claimed));
                continue;
            }
            c.claimPending = false;
            c.claimed = c.token;
            if (!c.token.isEmpty())
                deliverStored(QString(c.token));
        }
    }

    // Time passes on the store's clock; nothing else happens.
    void later(int hours) { now += qint64(hours) * 60 * 60 * 1000; }

    // A new process: what the receiver remembers goes, the store stays.
    void newProcess()
    {
        recentTokens.clear();
        recentIds.clear();
        storeRead = false;
    }

    void registerClient(int slot, const QString &description)
    {
        unregistering[slot] = false;
        registerClient(*perService[slot].connector, description);
    }

    void unregisterClient(int slot)
    {
        ModelConnector &c = *perService[slot].connector;
        unregistering[slot] = true;
        // A Register waiting at the tail would renew the registration that a
        // held token names: the Unregister replaces it rather than cancel it.
        if (!c.token.isEmpty() && !c.queue.isEmpty() && c.queue.last() == Register)
            c.queue.removeLast();
        queueCommand(c, Unregister);
    }

    // Whether the application's last request for the service's connector
    // was unregisterClient. Once that connector has nothing queued or in
    // flight, it holds no token that a restart would register again.
    std::array<bool, SlotCount> unregistering{};

    void setVapidKey(int slot, const VapidChoice &key)
    {
        ModelConnector &c = *perService[slot].connector;
        // Another spelling of the same key is the same key.
        if (key.kept == c.vapidKey)
            return;
        c.vapidKey = key.kept;
        c.signalLog.append(QStringLiteral("vapidPublicKeyChanged"));
        if (!c.token.isEmpty()) {
            unregistering[slot] = false;
            // The registration is renewed with the new key. The separator
            // keeps the Register from cancelling a queued Unregister.
            queueCommand(c, Unregister);
            queueCommand(c, NoCommand);
            queueCommand(c, Register);
        } else {
            runQueue(c); // a Register may have waited for a key
        }
    }

    void setRequired(int slot, bool required)
    {
        ModelConnector &c = *perService[slot].connector;
        if (required == c.vapidRequired)
            return;
        c.vapidRequired = required;
        c.signalLog.append(QStringLiteral("vapidPublicKeyRequiredChanged"));
        runQueue(c);
    }

    // contentEncryptionPublicKey() returned `key`: a key set is made on first
    // use and stored at once, and stays the same after that.
    void publicKeyAsked(int slot, const QByteArray &key)
    {
        ModelConnector &c = *perService[slot].connector;
        if (!c.publicKey.isEmpty()) {
            if (key != c.publicKey)
                fault = QStringLiteral("the public key changed");
            return;
        }
        if (key.size() != 65 || key.at(0) != 0x04) {
            fault = QStringLiteral("no usable key set was made");
            return;
        }
        c.publicKey = key;
        writeFile(slot);
    }

    // The time limit of the command in flight passes.
    void expire(int slot)
    {
        ModelConnector &c = *perService[slot].connector;
        switch (c.inFlight) {
        case Unregister:
            // As if the distributor had answered: the registration is gone.
            forget(slot);
            complete(c, Unregister);
            break;
        case Register:
            if (!c.endpoint.isEmpty()) {
                // An unanswered renewal: the registration stands, as after
                // a failure answered to it.
                if (c.state == Connector::Registering)
                    changeState(c, Connector::Registered);
                complete(c, Register);
                break;
            }
            // Token and endpoint stay: a late endpoint still registers.
            warnings.append(LogRecorder::client(RegistrationUnanswered));
            changeState(c, Connector::Error, Connector::NoAnswer);
            complete(c, Register);
            break;
        case NoCommand:
            break;
        }
    }

    // Distributor callbacks reach every live connector in order of creation;
    // each acts on its own token only.
    void newEndpoint(const QString &token, const QString &endpoint)
    {
        for (int slot : liveOrder()) {
            ModelConnector &c = *perService[slot].connector;
            if (token != c.token)
                continue;
            QString rewritten = endpoint;
            rewritten.replace(QStringLiteral("/UP?"), QStringLiteral("/message?"));
            if (rewritten != c.endpoint) {
                c.endpoint = rewritten;
                c.signalLog.append(QStringLiteral("endpointChanged ") + rewritten);
            }
            writeFile(slot);
            changeState(c, Connector::Registered);
            complete(c, Register);
        }
    }

    // A failure for a token with an endpoint is ignored (the registration
    // that gave it stands). Otherwise the token is given up, and a state
    // file that holds it keeps only the keys, or goes when it has none; an
    // internal error is tried once more at once with a new token when
    // nothing else waits.
    void registrationFailed(const QString &token, const QString &reason)
    {
        for (int slot : liveOrder()) {
            ModelConnector &c = *perService[slot].connector;
            if (token != c.token)
                continue;
            if (!c.endpoint.isEmpty()) {
                if (c.inFlight == Register && c.state == Connector::Registering)
                    changeState(c, Connector::Registered);
                complete(c, Register);
                continue;
            }
            const Connector::RegistrationFailure failure = reason == QLatin1String("NETWORK")
                ? Connector::NetworkError
                : Connector::InternalError;
            c.token.clear();
            c.tokenDistributor.clear();
            tokenChanged(c);
            if (perService[slot].file) {
                if (!c.publicKey.isEmpty())
                    writeFile(slot);
                else
                    perService[slot].file.reset();
            }
            if (failure == Connector::InternalError && c.inFlight == Register && !c.retried
                && c.queue.isEmpty()) {
                c.retried = true;
                c.inFlight = NoCommand;
                c.token = QStringLiteral("?new-") + QString::number(c.order);
                c.tokenDistributor = c.distributor;
                tokenChanged(c);
                send(c, Register, {QStringLiteral("register"), c.token, c.description, c.vapidKey});
                continue;
            }
            changeState(c, Connector::Error, failure);
            complete(c, Register);
        }
    }

    void unregistered(const QString &token)
    {
        for (int slot : liveOrder()) {
            ModelConnector &c = *perService[slot].connector;
            // Another client's answer neither changes nor completes anything:
            // each connector waits for its own (or its time limit).
            if (!token.isEmpty() && token != c.token)
                continue;
            if (token.isEmpty() || c.inFlight == Unregister) {
                forget(slot);
            } else {
                // The distributor dropped us: the token stays, so that a
                // later registerClient registers with it again.
                c.endpoint.clear();
                c.signalLog.append(QStringLiteral("endpointChanged "));
                changeState(c, Connector::Unregistered);
                writeFile(slot);
            }
            complete(c, Unregister);
        }
    }

    // A push message reaches the connector that holds its token, which emits
    // it (as it came: these bodies do not decrypt, which a connector with
    // keys says) and acknowledges it to its distributor when it carries an
    // id: one from the store comes without, acknowledged when it was kept.
    void message(const QString &token, const QByteArray &body, const QString &id)
    {
        for (int slot : liveOrder()) {
            ModelConnector &c = *perService[slot].connector;
            if (token != c.token)
                continue;
            // Shorter than an "aes128gcm" header (RFC 8188, section 2.1).
            if (!c.publicKey.isEmpty())
                warnings.append(
                    LogRecorder::client(QStringLiteral("Encrypted message is too short!")));
            c.signalLog.append(QStringLiteral("messageReceived ") + QString::fromLatin1(body));
            if (!id.isEmpty() && c.hasDistributor)
                calls.append({QStringLiteral("acknowledge"), token, id});
        }
    }

    // A register call showed the token that the model could not know.
    void learnToken(const QString &placeholder, const QString &token)
    {
        for (ServiceState &slot : perService) {
            if (slot.connector && slot.connector->token == placeholder)
                slot.connector->token = token;
            if (slot.file && slot.file->token == placeholder)
                slot.file->token = token;
            if (slot.connector && slot.connector->claimed == placeholder)
                slot.connector->claimed = token;
        }
    }

    static bool isPlaceholder(const QString &token) { return token.startsWith(QLatin1Char('?')); }

private:
    // A connector lets its claim go when its token changes, and claims the
    // new one once the event loop runs.
    void tokenChanged(ModelConnector &c)
    {
        c.claimed.clear();
        if (!c.claimPending && !c.token.isEmpty()) {
            c.claimPending = true;
            loopQueue.append({c.slot, false});
        }
    }

    // Fans the event out to the live connectors.
    void handOver(const ModelEvent &event, const QString &id)
    {
        switch (event.kind) {
        case Op::NewEndpoint:
            newEndpoint(event.token, event.text);
            break;
        case Op::RegistrationFailed:
            registrationFailed(event.token, event.text);
            break;
        case Op::Unregistered:
            unregistered(event.token);
            break;
        default:
            message(event.token, event.body, id);
            break;
        }
    }

    // A new process reads the store when it first writes or delivers, and
    // takes two files of the same bytes (the same event at the same time)
    // for one copied event.
    void readStore()
    {
        if (storeRead)
            return;
        storeRead = true;
        QList<ModelEvent> distinct;
        for (const ModelEvent &event : std::as_const(store)) {
            const bool copy = std::any_of(distinct.cbegin(), distinct.cend(), [&event](const ModelEvent &e) {
                return e.kind == event.kind && e.token == event.token && e.text == event.text
                    && e.id == event.id && e.body == event.body && e.time == event.time;
            });
            if (copy)
                javaWarnings.append(QStringLiteral("Dropping a second copy of a stored event"));
            else
                distinct.append(event);
        }
        store = distinct;
    }

    // The store keeps the event, unless it is a message kept already or
    // there is no room: then a message is refused without an
    // acknowledgement, so that the distributor may send it again, and the
    // other events make room by dropping the oldest of their kind. What is
    // older than the time limit goes first.
    // True when it was stored now.
    bool keep(ModelEvent event)
    {
        readStore();
        dropExpired(QString());
        const bool keptAlready = event.hasId()
            && std::any_of(store.cbegin(), store.cend(), [&event](const ModelEvent &kept) {
                   return kept.hasId() && kept.token == event.token && kept.id == event.id;
               });
        if (!keptAlready) {
            if (event.kind == Op::Message) {
                if (store.size() + 1 > StoreEvents) {
                    javaWarnings.append(QStringLiteral(
                        "Event store full: refusing MESSAGE without acknowledging it, so that the "
                        "distributor may send it again"));
                    return false;
                }
            } else {
                while (store.size() + 1 > StoreEvents + StoreReserve) {
                    const auto oldest = std::find_if(store.begin(), store.end(),
                                                     [](const ModelEvent &kept) {
                                                         return kept.kind != Op::Message;
                                                     });
                    if (oldest == store.end()) {
                        javaWarnings.append(QStringLiteral("Event store full: refusing ")
                                            + event.actionName());
                        return false;
                    }
                    javaWarnings.append(QStringLiteral("Event store full: dropping a stored ")
                                        + oldest->actionName()
                                        + QStringLiteral(" to make room for a newer one"));
                    store.erase(oldest);
                }
            }
            event.sequence = nextSequence++;
            store.append(event);
        }
        if (event.hasId()) {
            remember(event, Seen::Stored);
            storeAcknowledges(event);
        }
        return !keptAlready;
    }

    // In order, each once; a message whose id went to a connector already
    // is dropped. Delivery stops, keeping the rest, once no connector claims
    // the token any more (an event made its connector forget it).
    void deliverStored(const QString &token)
    {
        readStore();
        dropExpired(token);
        QList<ModelEvent> batch;
        std::copy_if(store.cbegin(), store.cend(), std::back_inserter(batch),
                     [&token](const ModelEvent &kept) { return kept.token == token; });
        for (const ModelEvent &event : std::as_const(batch)) {
            if (!claimed(token))
                break;
            store.removeIf(
                [&event](const ModelEvent &kept) { return kept.sequence == event.sequence; });
            if (event.hasId()) {
                const std::optional<Seen> seen = lookUp(token, event.id);
                if (seen == Seen::Delivered)
                    continue;
            }
            handOver(event, QString());
            if (event.hasId())
                remember(event, Seen::Delivered);
        }
    }

    // Events older than the time limit go at the store's next write or
    // delivery, but those of the token being delivered.
    void dropExpired(const QString &claimedToken)
    {
        store.removeIf([&](const ModelEvent &kept) {
            if (now - kept.time <= StoreMaxAge || kept.token == claimedToken)
                return false;
            javaWarnings.append(QStringLiteral("Dropping a stored %1 older than %2 hours: no "
                                               "connector claimed its token")
                                    .arg(kept.actionName())
                                    .arg(StoreMaxAgeHours));
            return true;
        });
    }

    // The receiver acknowledges through a Distributor of its own.
    void storeAcknowledges(const ModelEvent &event)
    {
        calls.append({QStringLiteral("<init>"), QStringLiteral("test-distributor")});
        calls.append({QStringLiteral("acknowledge"), event.token, event.id});
    }

    // The message ids the receiver remembers, per token; looking a token up
    // keeps it longer.
    std::optional<Seen> lookUp(const QString &token, const QString &id)
    {
        const auto ids = recentIds.constFind(token);
        if (ids == recentIds.cend())
            return std::nullopt;
        recentTokens.removeOne(token);
        recentTokens.append(token);
        const auto seen = ids->constFind(id);
        return seen == ids->cend() ? std::nullopt : std::optional<Seen>(*seen);
    }

    void remember(const ModelEvent &event, Seen how)
    {
        if (recentIds.contains(event.token)) {
            recentTokens.removeOne(event.token);
        } else if (recentTokens.size() == RecentTokens) {
            recentIds.remove(recentTokens.takeFirst());
        }
        recentTokens.append(event.token);
        recentIds[event.token].insert(event.id, how);
    }

    QStringList recentTokens; // least recently looked at first
    QHash<QString, QHash<QString, Seen>> recentIds;
    qint64 nextSequence = 0;

    void registerClient(ModelConnector &c, const QString &description)
    {
        c.description = description; // also when the Register is dropped
        queueCommand(c, Register);
    }

    // The queue never holds the same command twice in a row; a Register and
    // an Unregister that meet at its tail cancel each other. A command equal
    // to the one in flight is dropped when nothing waits.
    void queueCommand(ModelConnector &c, Command command)
    {
        if (!c.queue.isEmpty()) {
            const Command last = c.queue.last();
            if (command == last)
                return;
            if ((command == Register && last == Unregister)
                || (command == Unregister && last == Register)) {
                c.queue.removeLast();
                return;
            }
        } else if (command == c.inFlight) {
            return;
        }
        c.queue.append(command);
        runQueue(c);
    }

    // One command in flight at a time; a Register waits while a VAPID key is
    // required and missing.
    void runQueue(ModelConnector &c)
    {
        while (c.inFlight == NoCommand && c.hasDistributor && !c.queue.isEmpty()) {
            if (c.queue.first() == Register && c.vapidRequired && c.vapidKey.isEmpty())
                return;
            switch (c.queue.takeFirst()) {
            case Unregister:
                // Complete at once when nothing is registered (after a
                // failure too); a token kept after the distributor dropped
                // it, or stored and not yet renewed, still names a
                // registration.
                if (c.token.isEmpty()) {
                    if (c.state == Connector::Error)
                        changeState(c, Connector::Unregistered);
                    break;
                }
                if (missing.contains(c.distributor)) {
                    lose(c.slot); // the Unregister goes with the registration
                    return;
                }
                send(c, Unregister, {QStringLiteral("unregister"), c.token});
                break;
            case Register:
                if (c.state == Connector::Registered)
                    break; // registered already: complete at once
                if (missing.contains(c.distributor)) {
                    lose(c.slot);
                    c.queue.prepend(Register); // waits for a distributor
                    return;
                }
                if (!c.vapidKey.isEmpty() && !isUsable(c.vapidKey)) {
                    // Never sent: a distributor would ignore it and leave the
                    // connector waiting.
                    warnings.append(LogRecorder::client(NotRegistering));
                    changeState(c, Connector::Error, Connector::UnusableVapidKey);
                    break;
                }
                changeState(c, Connector::Registering);
                c.retried = false;
                if (c.token.isEmpty()) {
                    c.token = QStringLiteral("?new-") + QString::number(c.order);
                    tokenChanged(c);
                }
                c.tokenDistributor = c.distributor;
                send(c, Register, {QStringLiteral("register"), c.token, c.description, c.vapidKey});
                break;
            case NoCommand:
                break; // a separator
            }
        }
    }

    void send(ModelConnector &c, Command command, const QStringList &call)
    {
        if (c.inFlight != NoCommand)
            fault = QStringLiteral("the model sent while a command was in flight");
        c.inFlight = command;
        calls.append(call);
    }

    // The answer to the command in flight, if it is that command; then the
    // queue moves on.
    void complete(ModelConnector &c, Command answered)
    {
        if (c.inFlight == answered)
            c.inFlight = NoCommand;
        runQueue(c);
    }

    // Token, endpoint and state file go; description, VAPID settings and
    // keys stay and are written again with the next write.
    void forget(int slot, Connector::State state = Connector::Unregistered)
    {
        ModelConnector &c = *perService[slot].connector;
        c.token.clear();
        c.tokenDistributor.clear();
        tokenChanged(c);
        c.endpoint.clear();
        c.signalLog.append(QStringLiteral("endpointChanged "));
        perService[slot].file.reset();
        changeState(c, state);
    }

    // The distributor of the registration is gone: forgotten as if it had
    // unregistered the connector, which waits in NoDistributor.
    void lose(int slot)
    {
        ModelConnector &c = *perService[slot].connector;
        warnings.append(LogRecorder::client(
            QStringLiteral("The UnifiedPush distributor \"%1\" is no longer installed: the "
                           "registration is gone")
                .arg(c.tokenDistributor.isEmpty() ? c.distributor : c.tokenDistributor)));
        c.inFlight = NoCommand;
        c.hasDistributor = false;
        c.distributor.clear();
        forget(slot, Connector::NoDistributor);
    }

    void bind(ModelConnector &c, const QString &name)
    {
        calls.append({QStringLiteral("<init>"), name});
        c.distributor = name;
        c.hasDistributor = true;
    }

    // The failure goes with Error only; its signal comes first.
    void changeState(ModelConnector &c, Connector::State state,
                     Connector::RegistrationFailure failure = Connector::NoFailure)
    {
        if (failure != c.failure) {
            c.failure = failure;
            c.signalLog.append(QStringLiteral("registrationFailureChanged ") + failureName(failure));
        }
        if (state == c.state)
            return;
        c.state = state;
        c.signalLog.append(QStringLiteral("stateChanged ") + stateName(state));
    }

    // A write sets every entry it knows and removes none: stored keys stay
    // when the connector has none in memory.
    void writeFile(int slot)
    {
        const ModelConnector &c = *perService[slot].connector;
        const QByteArray storedKey
            = perService[slot].file ? perService[slot].file->publicKey : QByteArray();
        perService[slot].file = ModelFile{c.token,
                                          c.endpoint,
                                          c.description,
                                          c.vapidKey,
                                          c.vapidRequired,
                                          c.publicKey.isEmpty() ? storedKey : c.publicKey,
                                          c.tokenDistributor};
    }

    static bool isUsable(const QString &key)
    {
        for (const VapidChoice &choice : vapidChoices())
            if (choice.kept == key)
                return choice.usable;
        return false;
    }

public:
    static QString stateName(Connector::State state)
    {
        return QString::fromLatin1(QMetaEnum::fromType<Connector::State>().valueToKey(state));
    }

    static QString failureName(Connector::RegistrationFailure failure)
    {
        return QString::fromLatin1(
            QMetaEnum::fromType<Connector::RegistrationFailure>().valueToKey(failure));
    }

private:
    int nextOrder = 0;
};

// ---------------------------------------------------------------------------
// The real connectors beside the model

QTimer *limitTimer(const Connector &connector)
{
    return connector.findChild<QTimer *>(QStringLiteral("commandTimeout"));
}

// The receiver double's store, set and read through JNI on the test thread.
namespace Receiver {

constexpr char ClassName[] = "org/veltro/tidewire/MessageReceiver";

QString storeFolder()
{
    return QDir(qEnvironmentVariable("XDG_CONFIG_HOME")).filePath(QStringLiteral("events"));
}

// Calls a static void method of the receiver double; a Java exception ends
// the test program, as in the fixture.
template <typename... Args>
void call(const char *method, const char *signature, Args... args)
{
    JNIEnv *e = JvmFixture::env();
    e->PushLocalFrame(16);
    const jclass receiver = e->FindClass(ClassName);
    if (receiver)
        e->CallStaticVoidMethod(receiver, e->GetStaticMethodID(receiver, method, signature),
                                args...);
    if (e->ExceptionCheck()) {
        e->ExceptionDescribe();
        qFatal("unexpected Java exception in MessageReceiver.%s", method);
    }
    e->PopLocalFrame(nullptr);
}

// An empty store in its folder, on the clock of a sequence's start, in a
// new process.
void useEmptyStore()
{
    const QString folder = storeFolder();
    QDir(folder).removeRecursively();
    JNIEnv *e = JvmFixture::env();
    e->PushLocalFrame(4);
    call("useStore", "(Ljava/lang/String;IIJ)V",
         e->NewString(reinterpret_cast<const jchar *>(folder.utf16()), jsize(folder.size())),
         jint(StoreEvents), jint(StoreReserve), jlong(StartTime));
    e->PopLocalFrame(nullptr);
}

void newProcess()
{
    call("newProcess", "()V");
}

void later(int hours)
{
    call("later", "(J)V", jlong(hours) * 60 * 60 * 1000);
}

// {token, action, text, id, message} for each event kept, oldest first.
QList<QStringList> stored()
{
    return JvmFixture::takeRows(ClassName, "stored");
}

QStringList takeWarnings()
{
    QStringList lines;
    for (const QStringList &row : JvmFixture::takeRows("android/util/Log", "takeWarnings"))
        lines.append(row.value(0));
    return lines;
}

} // namespace Receiver

class Runner
{
public:
    Runner() { reset(); }
    ~Runner() { reset(); }

    // Runs the steps, checking after each; the failure names the step.
    QString run(const QList<Step> &steps)
    {
        reset();
        for (qsizetype i = 0; i < steps.size(); ++i) {
            const QString failure = execute(steps.at(i));
            if (!failure.isEmpty())
                return QStringLiteral("after step %1 (%2): %3")
                    .arg(i + 1)
                    .arg(stepText(steps.at(i)), failure);
        }
        return {};
    }

    // A random sequence of the given length from the seed; `steps` gets what
    // ran, up to and including a failing step.
    QString runRandom(quint32 seed, int length, QList<Step> *steps)
    {
        reset();
        QRandomGenerator random(seed);
        steps->clear();
        for (int i = 0; i < length; ++i) {
            steps->append(pick(random));
            const QString failure = execute(steps->last());
            if (!failure.isEmpty())
                return QStringLiteral("after step %1 (%2): %3")
                    .arg(i + 1)
                    .arg(stepText(steps->last()), failure);
        }
        return {};
    }

private:
    void reset()
    {
        for (auto &connector : real)
            connector.reset();
        JvmFixture::resetDistributor();
        JvmFixture::setUsableDistributors({TestDistributor, QStringLiteral("Test"), OtherDistributor,
                                           QStringLiteral("Other")});
        for (int slot = 0; slot < SlotCount; ++slot)
            QFile::remove(statePath(slot));
        Receiver::useEmptyStore();
        Receiver::takeWarnings();
        LogRecorder::takeWarnings();
        model = Model();
        held = false;
        seen.clear();
        for (QStringList &log : signalLogs)
            log.clear();
    }

    QString resolve(const TokenRef &ref) const
    {
        switch (ref.kind) {
        case TokenRef::OfSlot:
            return model.tokenOf(ref.index);
        case TokenRef::Seen:
            return ref.index <= seen.size() ? seen.at(ref.index - 1) : UnknownToken;
        case TokenRef::Unknown:
            return UnknownToken;
        case TokenRef::Empty:
            break;
        }
        return QString();
    }

    void create(int slot, bool distributor)
    {
        if (!distributor)
            JvmFixture::setSelectedDistributor(QString());
        real[slot] = std::make_unique<Connector>(service(slot));
        if (!distributor)
            JvmFixture::setSelectedDistributor(QStringLiteral("test-distributor"));
        Connector *connector = real[slot].get();
        QStringList *log = &signalLogs[slot];
        log->clear();
        QObject::connect(connector, &Connector::endpointChanged, connector,
                         [log](const QString &endpoint) {
                             log->append(QStringLiteral("endpointChanged ") + endpoint);
                         });
        QObject::connect(connector, &Connector::stateChanged, connector,
                         [log](Connector::State state) {
                             log->append(QStringLiteral("stateChanged ") + Model::stateName(state));
                         });
        QObject::connect(connector, &Connector::registrationFailureChanged, connector,
                         [log](Connector::RegistrationFailure failure) {
                             log->append(QStringLiteral("registrationFailureChanged ")
                                         + Model::failureName(failure));
                         });
        QObject::connect(
            connector, &Connector::messageReceived, connector, [log](const QByteArray &body) {
                log->append(QStringLiteral("messageReceived ") + QString::fromLatin1(body));
            });
        QObject::connect(connector, &Connector::vapidPublicKeyChanged, connector,
                         [log] { log->append(QStringLiteral("vapidPublicKeyChanged")); });
        QObject::connect(connector, &Connector::vapidPublicKeyRequiredChanged, connector,
                         [log] { log->append(QStringLiteral("vapidPublicKeyRequiredChanged")); });
        model.create(slot, distributor);
    }

    // Does one step to the model and to the connectors and compares them;
    // then, unless the application is busy, lets the event loop run and
    // compares them again.
    QString execute(const Step &step)
    {
        QString failure = act(step);
        if (!failure.isEmpty() || held)
            return failure;
        // What an event loop does between two of the application's calls
        // here: posted calls run, and those they post in turn. Timers do not
        // fire: time limits pass only in "expire" steps.
        for (int pass = 0; pass < 4; ++pass)
            QCoreApplication::sendPostedEvents();
        model.loop();
        failure = compare();
        return failure.isEmpty() ? failure : QStringLiteral("once the event loop ran: ") + failure;
    }

    // Does one step to the model and to the connectors, then compares them.
    QString act(const Step &step)
    {
        const int slot = step.slot;
        Connector *connector = real[slot].get();
        const bool exists = model.perService[slot].connector.has_value();
        switch (step.op) {
        case Op::Create:
        case Op::CreateWithoutDistributor:
            if (!exists)
                create(slot, step.op == Op::Create);
            break;
        case Op::Destroy:
            real[slot].reset();
            model.destroy(slot);
            break;
        case Op::Restart: {
            QList<int> live = model.liveOrder();
            for (int s : std::as_const(live)) {
                real[s].reset();
                model.destroy(s);
            }
            // A new process: the receiver starts afresh over the store.
            Receiver::newProcess();
            model.newProcess();
            std::sort(live.begin(), live.end());
            for (int s : std::as_const(live))
                create(s, true);
            break;
        }
        case Op::Register:
            if (exists) {
                const QString description = QStringLiteral("d") + QString::number(step.value);
                connector->registerClient(description);
                model.registerClient(slot, description);
            }
            break;
        case Op::Unregister:
            if (exists) {
                connector->unregisterClient();
                model.unregisterClient(slot);
            }
            break;
        case Op::Vapid:
            if (exists) {
                const VapidChoice &key = vapidChoices().at(step.value);
                connector->setVapidPublicKey(key.given);
                model.setVapidKey(slot, key);
            }
            break;
        case Op::Require:
            if (exists) {
                connector->setVapidPublicKeyRequired(step.value != 0);
                model.setRequired(slot, step.value != 0);
            }
            break;
        case Op::Keys:
            if (exists)
                model.publicKeyAsked(slot, connector->contentEncryptionPublicKey());
            break;
        case Op::Expire:
            // Silence: the limit passes at once instead of in real time.
            if (exists && limitTimer(*connector)->isActive())
                QMetaObject::invokeMethod(limitTimer(*connector), "timeout");
            if (exists)
                model.expire(slot);
            break;
        case Op::NewEndpoint: {
            const QString token = resolve(step.token);
            JvmFixture::newEndpoint(token, endpointValue(step.value));
            model.receive(ModelEvent::of(Op::NewEndpoint, token, endpointValue(step.value)));
            break;
        }
        case Op::RegistrationFailed: {
            const QString token = resolve(step.token);
            const QString reason =
                step.value == 2 ? QStringLiteral("NETWORK") : QStringLiteral("INTERNAL_ERROR");
            JvmFixture::registrationFailed(token, reason);
            model.receive(ModelEvent::of(Op::RegistrationFailed, token, reason));
            break;
        }
        case Op::Unregistered: {
            const QString token = resolve(step.token);
            JvmFixture::unregistered(token);
            model.receive(ModelEvent::of(Op::Unregistered, token));
            break;
        }
        case Op::Message: {
            // Message 3 comes without an id, as from most distributors.
            const QString token = resolve(step.token);
            const QByteArray body = "message " + QByteArray::number(step.value);
            const QString id
                = step.value == 3 ? QString() : QStringLiteral("id-%1").arg(step.value);
            JvmFixture::message(token, body, id);
            model.receive(ModelEvent::of(Op::Message, token, QString(), id, body));
            break;
        }
        case Op::Hold:
            held = true;
            break;
        case Op::Loop:
            held = false;
            break;
        case Op::Later:
            Receiver::later(step.value);
            model.later(step.value);
            break;
        case Op::Choose: {
            const QString name = step.value == 0 ? TestDistributor : OtherDistributor;
            Tidewire::DistributorChooser chooser;
            chooser.saveDistributor(name);
            model.choose(name);
            break;
        }
        case Op::Gone:
        case Op::Back: {
            const QString name = step.value == 0 ? TestDistributor : OtherDistributor;
            if (step.op == Op::Gone)
                model.missing.insert(name);
            else
                model.missing.remove(name);
            QStringList names = model.missing.values();
            names.sort();
            JvmFixture::setMissingDistributors(names.join(QLatin1Char(' ')));
            break;
        }
        }
        return compare();
    }

    // The calls into Distributor since the last step, in order. A register
    // call with a new token teaches the model that token.
    QString compareCalls()
    {
        const Calls actual = JvmFixture::takeCalls();
        const Calls expected = std::exchange(model.calls, {});
        const auto mismatch = [&] {
            const auto show = [](const Calls &calls) {
                QStringList lines;
                for (const QStringList &call : calls)
                    lines.append(call.join(QLatin1Char(' ')));
                return QLatin1Char('[') + lines.join(QStringLiteral("; ")) + QLatin1Char(']');
            };
            return QStringLiteral("calls into Distributor: expected %1, got %2")
                .arg(show(expected), show(actual));
        };
        if (actual.size() != expected.size())
            return mismatch();
        for (qsizetype i = 0; i < actual.size(); ++i) {
            QStringList want = expected.at(i);
            const QStringList &got = actual.at(i);
            if (want.size() != got.size() || want.first() != got.first())
                return mismatch();
            if (want.first() == QLatin1String("register") && Model::isPlaceholder(want.at(1))) {
                // A new token: a braced random UUID that was never used.
                const QString token = got.at(1);
                const QUuid uuid(token);
                if (token.size() != 38 || !token.startsWith(QLatin1Char('{')) || uuid.isNull()
                    || uuid.version() != QUuid::Random || uuid.toString(QUuid::WithBraces) != token
                    || seen.contains(token) || token == UnknownToken)
                    return QStringLiteral("register with a token that is not new: ") + token;
                model.learnToken(want.at(1), token);
                want[1] = token;
            }
            if (want != got)
                return mismatch();
            const bool command = got.first() == QLatin1String("register")
                || got.first() == QLatin1String("unregister");
            if (command && !got.at(1).isEmpty() && !seen.contains(got.at(1)))
                seen.append(got.at(1));
        }
        return {};
    }

    QString compare()
    {
        if (!model.fault.isEmpty())
            return model.fault;
        QString failure = compareCalls();
        if (!failure.isEmpty())
            return failure;
        const QStringList warnings = LogRecorder::takeWarnings();
        if (warnings != model.warnings)
            return QStringLiteral("warnings: expected [%1], got [%2]")
                .arg(model.warnings.join(QStringLiteral("; ")),
                     warnings.join(QStringLiteral("; ")));
        model.warnings.clear();
        failure = compareStore();
        if (!failure.isEmpty())
            return failure;
        for (int slot = 0; slot < SlotCount; ++slot) {
            const std::optional<ModelConnector> &c = model.perService[slot].connector;
            if (c && c->hasDistributor && model.unregistering[slot] && c->inFlight == NoCommand
                && c->queue.isEmpty() && !c->token.isEmpty())
                return QLatin1Char(SlotNames[slot])
                    + QStringLiteral(": unregistered as the application asked, but the token "
                                     "stays for the next start to register again");
            failure = compareConnector(slot);
            if (failure.isEmpty())
                failure = compareFile(slot);
            if (!failure.isEmpty())
                return QLatin1Char(SlotNames[slot]) + QStringLiteral(": ") + failure;
        }
        return {};
    }

    // The events kept, the store's warnings, and which tokens are claimed:
    // those of the connectors, their files, the store and every token seen.
    QString compareStore()
    {
        const auto show = [](const QList<QStringList> &rows) {
            QStringList lines;
            for (const QStringList &row : rows)
                lines.append(row.join(QLatin1Char(' ')));
            return QLatin1Char('[') + lines.join(QStringLiteral("; ")) + QLatin1Char(']');
        };
        QList<QStringList> expected;
        QStringList tokens = seen;
        tokens.append(UnknownToken);
        for (const ModelEvent &event : std::as_const(model.store)) {
            expected.append({event.token, event.actionName(), event.text, event.id,
                             QString::fromLatin1(event.body)});
            tokens.append(event.token);
        }
        const QList<QStringList> stored = Receiver::stored();
        if (stored != expected)
            return QStringLiteral("events kept: expected %1, got %2")
                .arg(show(expected), show(stored));
        const QStringList warnings = Receiver::takeWarnings();
        const QStringList expectedWarnings = std::exchange(model.javaWarnings, {});
        if (warnings != expectedWarnings)
            return QStringLiteral("the store's warnings: expected [%1], got [%2]")
                .arg(expectedWarnings.join(QStringLiteral("; ")),
                     warnings.join(QStringLiteral("; ")));
        for (int slot = 0; slot < SlotCount; ++slot) {
            if (const std::optional<ModelConnector> &c = model.perService[slot].connector)
                tokens << c->token << c->claimed;
            if (const std::optional<ModelFile> &file = model.perService[slot].file)
                tokens.append(file->token);
        }
        tokens.removeDuplicates();
        for (const QString &token : std::as_const(tokens)) {
            if (token.isEmpty() || Model::isPlaceholder(token))
                continue;
            const bool claimed = JvmFixture::claims(token);
            if (claimed != model.claimed(token))
                return QStringLiteral("token %1 %2 claimed")
                    .arg(token, claimed ? QStringLiteral("is") : QStringLiteral("is not"));
        }
        return {};
    }

    QString compareConnector(int slot)
    {
        const Connector *connector = real[slot].get();
        std::optional<ModelConnector> &expected = model.perService[slot].connector;
        if (bool(connector) != expected.has_value())
            return QStringLiteral("connector exists: expected %1").arg(expected.has_value());
        if (!connector)
            return {};
        const auto differs = [](const char *what, const QString &want, const QString &got) {
            return QStringLiteral("%1: expected \"%2\", got \"%3\"")
                .arg(QLatin1String(what), want, got);
        };
        const QStringList signalLog = std::exchange(signalLogs[slot], {});
        const QStringList expectedSignals = std::exchange(expected->signalLog, {});
        if (signalLog != expectedSignals)
            return differs("signals", expectedSignals.join(QStringLiteral(", ")),
                           signalLog.join(QStringLiteral(", ")));
        if (connector->state() != expected->state)
            return differs("state", Model::stateName(expected->state),
                           Model::stateName(connector->state()));
        if (connector->endpoint() != expected->endpoint)
            return differs("endpoint", expected->endpoint, connector->endpoint());
        if (connector->vapidPublicKey() != expected->vapidKey)
            return differs("VAPID key", expected->vapidKey, connector->vapidPublicKey());
        if (connector->vapidPublicKeyRequired() != expected->vapidRequired)
            return QStringLiteral("VAPID key required: expected %1").arg(expected->vapidRequired);

        // A command in flight, and only then, waits with its time limit.
        const QTimer *timer = limitTimer(*connector);
        const char *const names[] = {"nothing", "a register", "an unregister"};
        const int running = !timer->isActive()               ? NoCommand
            : timer->intervalAsDuration() == RegisterLimit   ? Register
            : timer->intervalAsDuration() == UnregisterLimit ? Unregister
                                                             : -1;
        if (running != expected->inFlight)
            return QStringLiteral("in flight: expected %1, the time limit is for %2")
                .arg(QLatin1String(names[expected->inFlight]),
                     running < 0 ? QStringLiteral("%1 ms").arg(timer->interval())
                                 : QLatin1String(names[running]));
        // Registering means a register waits for its answer.
        if (connector->state() == Connector::Registering && running != Register)
            return QStringLiteral("Registering without a register in flight");
        return {};
    }

    QString compareFile(int slot)
    {
        const std::optional<ModelFile> &expected = model.perService[slot].file;
        const QString path = statePath(slot);
        if (QFile::exists(path) != expected.has_value())
            return QStringLiteral("state file exists: expected %1").arg(expected.has_value());
        if (!expected)
            return {};
        QSettings settings(path, QSettings::IniFormat);
        settings.beginGroup(QStringLiteral("Client"));
        const auto entry = [&settings](const char *key) {
            return settings.value(QLatin1String(key)).toString();
        };
        const struct
        {
            const char *key;
            QString want;
            QString got;
        } entries[] = {
            {"Token", expected->token, entry("Token")},
            {"Endpoint", expected->endpoint, entry("Endpoint")},
            {"Description", expected->description, entry("Description")},
            {"VapidPublicKey", expected->vapidKey, entry("VapidPublicKey")},
            {"Distributor", expected->distributor, entry("Distributor")},
            {"VapidRequired",
             expected->vapidRequired ? QStringLiteral("true") : QStringLiteral("false"),
             settings.value(QStringLiteral("VapidRequired")).toBool() ? QStringLiteral("true")
                                                                      : QStringLiteral("false")},
            {"ContentEncryptionPublicKey", QString::fromLatin1(expected->publicKey.toHex()),
             QString::fromLatin1(settings.value(QStringLiteral("ContentEncryptionPublicKey"))
                                     .toByteArray()
                                     .toHex())},
        };
        for (const auto &e : entries)
            if (e.want != e.got)
                return QStringLiteral("state file's %1: expected \"%2\", got \"%3\"")
                    .arg(QLatin1String(e.key), e.want, e.got);
        return {};
    }

    // A step that the model's state makes interesting: answers mostly for a
    // token that waits for one, time limits that run, a few stray answers,
    // now and then a busy application or days without one.
    Step pick(QRandomGenerator &random) const
    {
        const auto chance = [&random](int percent) { return int(random.bounded(100)) < percent; };
        QList<int> live, dead, waiting, unclaimed;
        for (int slot = 0; slot < SlotCount; ++slot) {
            const auto &c = model.perService[slot].connector;
            (c ? live : dead).append(slot);
            if (c && c->inFlight != NoCommand)
                waiting.append(slot);
            if (c ? c->claimPending : model.perService[slot].file.has_value())
                unclaimed.append(slot);
        }
        const auto oneOf = [&random](const QList<int> &candidates) {
            return candidates.at(random.bounded(int(candidates.size())));
        };
        Step step;
        if (held ? chance(20) : chance(12)) {
            step.op = held ? Op::Loop : Op::Hold;
            return step;
        }
        if (chance(4)) {
            // The user chooses, uninstalls or installs again a distributor.
            const int roll = int(random.bounded(100));
            step.op = roll < 50 ? Op::Choose : roll < 75 ? Op::Gone : Op::Back;
            step.value = int(random.bounded(2));
            return step;
        }
        if (chance(3)) {
            // Within the time limit, at it (twice), or past it.
            step.op = Op::Later;
            step.value = std::array{1, 48, 97}[random.bounded(3)];
            return step;
        }
        // Sooner where events wait in the store for the connector to come.
        QList<int> awaited;
        for (int slot : std::as_const(dead)) {
            const QString token = model.tokenOf(slot);
            if (std::any_of(model.store.cbegin(), model.store.cend(),
                            [&token](const ModelEvent &kept) { return kept.token == token; }))
                awaited.append(slot);
        }
        if (live.isEmpty() || (!dead.isEmpty() && chance(10))
            || (!awaited.isEmpty() && chance(20))) {
            step.op = chance(4) ? Op::CreateWithoutDistributor : Op::Create;
            step.slot = awaited.isEmpty() || chance(30) ? oneOf(dead) : oneOf(awaited);
            return step;
        }
        step.slot = oneOf(live);
        const int roll = int(random.bounded(100));
        if (roll < 14) {
            step.op = Op::Register;
            step.value = 1 + int(random.bounded(2));
        } else if (roll < 24) {
            step.op = Op::Unregister;
        } else if (roll < 32) {
            step.op = Op::Vapid;
            step.value = int(random.bounded(int(vapidChoices().size())));
        } else if (roll < 37) {
            step.op = Op::Require;
            step.value = int(random.bounded(2));
        } else if (roll < 40) {
            step.op = Op::Keys;
        } else if (roll < 43) {
            step.op = Op::Destroy;
        } else if (roll < 46) {
            step.op = Op::Restart;
        } else if (roll < 56) {
            step.op = Op::Expire;
            if (!waiting.isEmpty())
                step.slot = oneOf(waiting);
        } else {
            step.op = roll < 68 ? Op::NewEndpoint
                : roll < 76     ? Op::RegistrationFailed
                : roll < 85     ? Op::Unregistered
                                : Op::Message;
            step.value = 1 + int(random.bounded(3));
            // Answers go mostly to a command in flight, messages to any
            // connector; the rest to tokens of the past, nobody or none.
            const int which = int(random.bounded(100));
            if (which < 72 || seen.isEmpty()) {
                // Some for a service whose token is not claimed yet, kept
                // for the connector to come.
                const bool answer = step.op != Op::Message && !waiting.isEmpty();
                step.token = {TokenRef::OfSlot, answer ? oneOf(waiting)
                                      : !unclaimed.isEmpty() && chance(60) ? oneOf(unclaimed)
                                                                           : oneOf(live)};
                if (which >= 72 && chance(50))
                    step.token = {TokenRef::Unknown, 0};
            } else if (which < 86) {
                step.token = {TokenRef::Seen, 1 + int(random.bounded(int(seen.size())))};
            } else if (which < 94) {
                step.token = {TokenRef::Unknown, 0};
            } else {
                step.token = {TokenRef::Empty, 0};
            }
        }
        return step;
    }

    Model model;
    bool held = false; // the application is busy: the event loop waits for "loop"
    std::array<std::unique_ptr<Connector>, SlotCount> real;
    std::array<QStringList, SlotCount> signalLogs;
    QStringList seen; // tokens registered or unregistered, in order of first use
};

// Drops steps while the sequence still fails, largest chunks first.
QList<Step> shrink(Runner &runner, QList<Step> steps)
{
    for (qsizetype chunk = steps.size() / 2; chunk >= 1;) {
        bool removed = false;
        for (qsizetype at = 0; at + chunk <= steps.size();) {
            QList<Step> shorter = steps;
            shorter.remove(at, chunk);
            if (!runner.run(shorter).isEmpty()) {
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

int environmentNumber(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

} // namespace

class tst_Model : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void randomSequences();
    void replay_data();
    void replay();

private:
    // Every state file write syncs a temporary file, which costs
    // milliseconds on a disk: thousands of them go to memory where a
    // memory file system is at hand.
    QTemporaryDir configDir{QFileInfo(QStringLiteral("/dev/shm")).isWritable()
                                ? QStringLiteral("/dev/shm/tst_model-XXXXXX")
                                : QDir::tempPath() + QStringLiteral("/tst_model-XXXXXX")};
    std::unique_ptr<LogRecorder> log;
};

void tst_Model::initTestCase()
{
    QVERIFY(configDir.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configDir.path()));
    QString error;
    QVERIFY2(JvmFixture::start(&error), qPrintable(error));
    log = std::make_unique<LogRecorder>();
}

void tst_Model::cleanupTestCase()
{
    log.reset();
    const QStringList warnings = JvmFixture::jniWarnings();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
    QString error;
    QVERIFY2(JvmFixture::finish(&error), qPrintable(error));
}

void tst_Model::randomSequences()
{
    const int sequences = environmentNumber("TIDEWIRE_MODEL_SEQUENCES", 200);
    const int length = environmentNumber("TIDEWIRE_MODEL_STEPS", 40);
    const quint32 firstSeed = quint32(environmentNumber("TIDEWIRE_MODEL_SEED", 1));
    Runner runner;
    QList<Step> steps;
    for (int i = 0; i < sequences; ++i) {
        const quint32 seed = firstSeed + quint32(i);
        const QString failure = runner.runRandom(seed, length, &steps);
        if (failure.isEmpty())
            continue;
        const QList<Step> shrunk = shrink(runner, steps);
        // The printed line must replay as it is.
        const std::optional<QList<Step>> pasted = parseSteps(stepsText(shrunk));
        QVERIFY(pasted && stepsText(*pasted) == stepsText(shrunk));
        QFAIL(qPrintable(QStringLiteral("Seed %1 fails %2\nShrunk to %3 steps, which fail %4\n"
                                        "    QTest::newRow(\"seed %1\") << QStringLiteral(\"%5\");")
                             .arg(seed)
                             .arg(failure)
                             .arg(shrunk.size())
                             .arg(runner.run(*pasted), stepsText(shrunk))));
    }
}

// Sequences that once failed, shrunk, and a few that a reader can follow.
void tst_Model::replay_data()
{
    QTest::addColumn<QString>("steps");
    QTest::newRow("register, answered, unregister, answered")
        << QStringLiteral("a:create a:register:1 endpoint:a:1 a:unregister unregistered:a");
    // An unregistration that the application asked for used to leave the
    // token behind, and the next start registered it again: after the
    // distributor had dropped the registration (the Unregister completed at
    // once), and where it cancelled a stored registration's renewal that
    // waited for a VAPID key.
    QTest::newRow("seed 8: dropped after a silent register, then unregistered")
        << QStringLiteral("c:create c:register:2 c:expire unregistered:#1 c:unregister");
    QTest::newRow("dropped while registered, then unregistered")
        << QStringLiteral("a:create a:register:1 endpoint:a:1 unregistered:a a:unregister "
                          "unregistered:a restart");
    QTest::newRow("stored registration waits for a VAPID key, then unregistered")
        << QStringLiteral("b:create b:register:1 b:require:1 endpoint:b:1 restart b:unregister "
                          "b:expire restart");
    // A failure answered to the renewal of a registration that works is
    // ignored; a failed token is never sent again, also after a restart.
    QTest::newRow("renewal fails while the network is away")
        << QStringLiteral("a:create a:register:1 endpoint:a:1 restart failed:a:net message:a:1");
    QTest::newRow("internal error: one retry with a new token, then Error")
        << QStringLiteral("a:create a:keys a:register:1 failed:a failed:a endpoint:#1:1 restart "
                          "a:register:2");
    // A registration belongs to its distributor: the user moves the
    // application to another one, while it runs or while it does not, or
    // uninstalls it.
    QTest::newRow("moved to another distributor while running")
        << QStringLiteral("a:create b:create a:register:1 endpoint:a:1 choose:o endpoint:a:2 "
                          "message:a:1 restart");
    QTest::newRow("moved while the application was not running")
        << QStringLiteral("a:create a:register:1 endpoint:a:1 a:destroy choose:o a:create endpoint:a:2");
    QTest::newRow("moved while unregistering: not registered again")
        << QStringLiteral("a:create a:register:1 endpoint:a:1 a:unregister choose:o a:expire");
    QTest::newRow("a failure was the old distributor's")
        << QStringLiteral("a:create a:register:1 failed:a:net choose:o a:register:1 endpoint:a:1");
    QTest::newRow("uninstalled, noticed before the next command, chosen again")
        << QStringLiteral("a:create a:register:1 endpoint:a:1 gone:t a:unregister a:register:2 "
                          "choose:o endpoint:a:1");
    QTest::newRow("uninstalled while the application was not running")
        << QStringLiteral("a:create a:register:1 choose:o endpoint:a:1 a:destroy gone:o a:create "
                          "back:o a:register:1 choose:t");
    QTest::newRow("failed register waits for a VAPID key, then unregistered")
        << QStringLiteral("b:create b:register:1 failed:b b:require:1 b:register:1 b:unregister");

    // Events that no connector could take are kept, a message with an id
    // acknowledged at once, and the connector that comes gets them in order
    // once its event loop runs, behind them what came while it was made.
    QTest::newRow("kept until a connector comes")
        << QStringLiteral("a:create a:register:1 endpoint:a:1 a:destroy message:a:1 message:a:3 "
                          "hold a:create message:a:2 unregistered:a loop");
    QTest::newRow("answer to a busy application's registration")
        << QStringLiteral("hold a:create a:register:1 endpoint:a:1 loop");
    // The store is on disk: what a process kept, the next delivers, once;
    // a message sent again is acknowledged again and kept once.
    QTest::newRow("kept across restarts")
        << QStringLiteral("a:create a:register:1 endpoint:a:1 hold restart message:a:1 "
                          "message:a:2 restart message:a:1 loop restart");
    // An event that makes the connector forget its token ends the delivery:
    // the rest is not its to take.
    QTest::newRow("delivery ends with the token")
        << QStringLiteral("a:create a:register:1 endpoint:a:1 hold restart endpoint:a:1 "
                          "a:unregister unregistered:a message:a:1 loop");
    // Four days, to the millisecond, are within the limit; past it, the next
    // event that is kept drops what nobody claimed, with a warning.
    QTest::newRow("time limit")
        << QStringLiteral("endpoint:unknown:2 later:48 later:48 message:unknown:3 later:1 "
                          "message:unknown:1");
    // Full: a message is refused unacknowledged, the other events take the
    // reserve and then the place of the oldest of their kind.
    // A message sent again after a connector took it made the inbox throw
    // (and the receiver log the exception) instead of dropping it.
    QTest::newRow("seed 3: a message sent again after a connector took it")
        << QStringLiteral("a:create a:register:1 endpoint:a:1 message:a:1 message:a:1");
    // An unregistration that went unanswered made the connector forget its
    // token and keep claiming it: a message for it was handed over to
    // nobody, unacknowledged, where the store keeps and acknowledges it.
    QTest::newRow("seed 2: claim of a token forgotten at the time limit")
        << QStringLiteral("a:create a:register:1 endpoint:a:1 a:unregister a:expire message:#1:1");
    // Two unregistrations for one token at the same moment are files of the
    // same bytes: the next process reads them as one event copied.
    QTest::newRow("seed 122: the same event twice at one moment")
        << QStringLiteral("c:create unregistered:unknown unregistered:unknown c:register:1 "
                          "endpoint:c:3 restart");
    QTest::newRow("full store")
        << QStringLiteral("message:unknown:1 message:unknown:2 message:unknown:3 "
                          "message:unknown:3 message:unknown:3 endpoint:unknown:1 failed:unknown "
                          "unregistered:unknown");
}

void tst_Model::replay()
{
    QFETCH(QString, steps);
    const std::optional<QList<Step>> parsed = parseSteps(steps);
    QVERIFY2(parsed, "a step does not parse");
    Runner runner;
    const QString failure = runner.run(*parsed);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

QTEST_GUILESS_MAIN(tst_Model)
#include "tst_model.moc"
