// SPDX-License-Identifier: LGPL-2.1-or-later
// Follows the GUI application's applicationStateChanged signal for
// eventloops.cpp. It has a header of its own so that its meta-object is
// made with the rest of the library's, and eventloops.cpp includes no
// moc output: the Android branch of that file compiles against each Qt's
// own headers.
#ifndef TIDEWIRE_STATEWATCH_P_H
#define TIDEWIRE_STATEWATCH_P_H

#include <QtCore/QObject>

namespace Tidewire {

class StateWatch : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
public Q_SLOTS:
    void stateChanged(Qt::ApplicationState state);
};

} // namespace Tidewire

#endif
