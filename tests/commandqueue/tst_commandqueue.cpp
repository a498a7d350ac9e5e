// SPDX-License-Identifier: LGPL-2.1-or-later
// CommandQueue: the order of a connector's Register and Unregister
// requests, which ones fold together, and which one is in flight. A value
// type, checked here without a JVM or a connector.

#include "commandqueue_p.h"

#include <QtTest/QTest>

using namespace Tidewire;

namespace {

// One character per command: R Register, U Unregister, - the separator
// (NoCommand), . nothing.
QString text(ClientCommand command)
{
    switch (command) {
    case Register:
        return QStringLiteral("R");
    case Unregister:
        return QStringLiteral("U");
    case NoCommand:
        break;
    }
    return QStringLiteral(".");
}

QString text(const QList<ClientCommand> &commands)
{
    QString result;
    for (ClientCommand command : commands)
        result += command == NoCommand ? QStringLiteral("-") : text(command);
    return result;
}

ClientCommand command(QChar c)
{
    return c == QLatin1Char('R') ? Register : c == QLatin1Char('U') ? Unregister : NoCommand;
}

// Runs the steps on a new queue: R, U and - add a request or a separator,
// s starts the next command, r and u are the answers to a Register and an
// Unregister, x gives up the command in flight, d drops a queued Register
// at the tail, p puts a Register back in front. Returns what each add and
// complete answered, one character per step (1 or 0; a blank for others).
QString run(CommandQueue &queue, const QString &steps)
{
    QString answers;
    for (QChar step : steps) {
        switch (step.toLatin1()) {
        case 'R':
        case 'U':
        case '-':
            answers += queue.add(command(step)) ? QLatin1Char('1') : QLatin1Char('0');
            break;
        case 's':
            queue.start();
            answers += QLatin1Char(' ');
            break;
        case 'r':
            answers += queue.complete(Register) ? QLatin1Char('1') : QLatin1Char('0');
            break;
        case 'u':
            answers += queue.complete(Unregister) ? QLatin1Char('1') : QLatin1Char('0');
            break;
        case 'x':
            queue.abandon();
            answers += QLatin1Char(' ');
            break;
        case 'd':
            queue.dropQueuedRegister();
            answers += QLatin1Char(' ');
            break;
        case 'p':
            queue.putBack(Register);
            answers += QLatin1Char(' ');
            break;
        default:
            qFatal("unknown step %c", step.toLatin1());
        }
    }
    return answers;
}

} // namespace

class tst_CommandQueue : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void steps_data();
    void steps();
};

void tst_CommandQueue::steps_data()
{
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("answers");  // of each step, see run()
    QTest::addColumn<QString>("active");   // in flight afterwards
    QTest::addColumn<QString>("pending");  // waiting afterwards, oldest first
    QTest::addColumn<QString>("last");     // lastRequest()

    auto row = [](const char *name, const char *steps, const char *answers, const char *active,
                  const char *pending, const char *last) {
        QTest::newRow(name) << QString::fromLatin1(steps) << QString::fromLatin1(answers)
                            << QString::fromLatin1(active) << QString::fromLatin1(pending)
                            << QString::fromLatin1(last);
    };
    row("empty", "", "", ".", "", ".");
    row("one request waits", "R", "1", ".", "R", "R");
    row("a repeat at the tail is dropped", "RR", "10", ".", "R", "R");
    row("opposites at the tail cancel", "RU", "10", ".", "", ".");
    row("and the other way round", "UR", "10", ".", "", ".");
    row("a separator keeps both", "U-R", "111", ".", "U-R", "R");
    row("a separator is not repeated", "U--", "110", ".", "U-", "U");
    row("only the tail folds", "U-RU", "1110", ".", "U-", "U");
    row("the one in flight", "Rs", "1 ", "R", "", "R");
    row("a repeat of the one in flight is dropped", "RsR", "1 0", "R", "", "R");
    row("an opposite waits behind it", "RsU", "1 1", "R", "U", "U");
    row("and cancels with the next opposite", "RsUR", "1 10", "R", "", "R");
    row("a renewal: unregister, separator, register", "RsU-R", "1 111", "R", "U-R", "R");
    row("the answer completes it", "Rsr", "1 1", ".", "", ".");
    row("another command's answer does not", "Rsu", "1 0", "R", "", "R");
    row("a repeat after the answer waits again", "RsrR", "1 11", ".", "R", "R");
    row("the next one starts after the answer", "RsUrs", "1 11 ", "U", "", "U");
    row("a separator goes out as nothing", "U-Rsus", "111 1 ", ".", "R", "R");
    row("given up", "Rsx", "1  ", ".", "", ".");
    row("a queued Register is dropped", "RsUr-Rd", "1 1111 ", ".", "U-", "U");
    row("an Unregister at the tail stays", "RsUd", "1 1 ", "R", "U", "U");
    row("put back in front", "RsUxp", "1 1  ", ".", "RU", "U");
}

void tst_CommandQueue::steps()
{
    QFETCH(QString, steps);
    QFETCH(QString, answers);
    QFETCH(QString, active);
    QFETCH(QString, pending);
    QFETCH(QString, last);

    CommandQueue queue;
    QCOMPARE(run(queue, steps), answers);
    QCOMPARE(text(queue.active()), active);
    QCOMPARE(queue.isIdle(), active == QLatin1String("."));
    QCOMPARE(text(queue.pending()), pending);
    QCOMPARE(queue.hasPending(), !pending.isEmpty());
    QCOMPARE(text(queue.next()), pending.isEmpty() ? QStringLiteral(".")
                                                   : text(command(pending.at(0))));
    QCOMPARE(text(queue.lastRequest()), last);

    // A copy is a queue of its own.
    CommandQueue copy = queue;
    copy.add(Register);
    copy.start();
    QCOMPARE(text(queue.pending()), pending);
    QCOMPARE(text(queue.active()), active);
}

QTEST_APPLESS_MAIN(tst_CommandQueue)
#include "tst_commandqueue.moc"
