// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TIDEWIRE_DISTRIBUTORCHOOSER_P_H
#define TIDEWIRE_DISTRIBUTORCHOOSER_P_H

#include <Tidewire/distributorchooser.h>

#include <QtCore/QList>
#include <QtCore/QString>

#include <utility>

namespace Tidewire {

class DistributorChooserPrivate
{
public:
    // Saves the choice and tells every chooser and connector of the process.
    static void apply(const QString &distributor);
    // The link's result, from the Java side on any thread: every live
    // chooser gets it on its own thread.
    static void linkFinished(int result, const QString &distributor);
};

} // namespace Tidewire

#endif // TIDEWIRE_DISTRIBUTORCHOOSER_P_H
