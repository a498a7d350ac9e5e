// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TIDEWIRE_COMMANDQUEUE_P_H
#define TIDEWIRE_COMMANDQUEUE_P_H

#include <QtCore/QList>

namespace Tidewire {

enum ClientCommand : int {
    NoCommand = 0, // nothing in flight; in the queue, a separator
    Register = 1,
    Unregister = 2,
};

// A connector's commands to the distributor: the one in flight (sent, not
// answered yet) and those waiting their turn, oldest first. A value: the
// connector decides when a command goes out and what its answer is, the
// queue keeps the order and folds requests that undo each other.
class CommandQueue
{
public:
    ClientCommand active() const { return m_active; }
    bool isIdle() const { return m_active == NoCommand; }
    bool hasPending() const { return !m_pending.isEmpty(); }
    ClientCommand next() const { return m_pending.isEmpty() ? NoCommand : m_pending.first(); }
    const QList<ClientCommand> &pending() const { return m_pending; }

    // Queues a request; false if it changed nothing to send. A request that
    // repeats the last one, or the one in flight with nothing queued, is
    // dropped; a Register and an Unregister meeting at the tail cancel each
    // other. A NoCommand between them keeps both.
    bool add(ClientCommand command)
    {
        if (!m_pending.isEmpty()) {
            const ClientCommand last = m_pending.last();
            if (command == last)
                return false;
            if ((command == Register && last == Unregister)
                || (command == Unregister && last == Register)) {
                m_pending.removeLast();
                return false;
            }
        } else if (command == m_active) {
            return false;
        }
        m_pending.append(command);
        return true;
    }

    // The Register at the tail, if there is one, is dropped.
    void dropQueuedRegister()
    {
        if (!m_pending.isEmpty() && m_pending.last() == Register)
            m_pending.removeLast();
    }

    // The request that comes last, queued or in flight; separators do not
    // count.
    ClientCommand lastRequest() const
    {
        for (auto it = m_pending.crbegin(); it != m_pending.crend(); ++it) {
            if (*it != NoCommand)
                return *it;
        }
        return m_active;
    }

    // The next command goes out: it becomes the one in flight.
    ClientCommand start()
    {
        m_active = m_pending.isEmpty() ? NoCommand : m_pending.takeFirst();
        return m_active;
    }
    // Put back in front, to go out first later.
    void putBack(ClientCommand command) { m_pending.prepend(command); }
    // The answer to the command in flight, if it is that command; true then.
    bool complete(ClientCommand answered)
    {
        if (m_active != answered)
            return false;
        m_active = NoCommand;
        return true;
    }
    // The command in flight is given up: no answer is waited for.
    void abandon() { m_active = NoCommand; }

private:
    ClientCommand m_active = NoCommand;
    QList<ClientCommand> m_pending;
};

} // namespace Tidewire

#endif // TIDEWIRE_COMMANDQUEUE_P_H
