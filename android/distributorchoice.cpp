// SPDX-License-Identifier: LGPL-2.1-or-later
// The bridge's side of the distributor choice: the static methods of
// org.veltro.tidewire.Library that list, save and link distributors.
// The link's result comes back through Library.linkFinished
// (nativecallbacks.cpp).

#include "jni_p.h"
#include "platformbridge_p.h"

namespace Tidewire {

namespace {
// Each method here fetches the application context and makes one static Java call with it. No
// state is kept on the C++ side, so the saved choice has to be asked for again on every use. The
// two queries turn Java's answer into Qt strings and give an empty result when the call yields
// nothing, while startLink() returns nothing because its outcome comes through a separate
// callback.
constexpr char LibraryClass[] = "org/veltro/tidewire/Library";
} // namespace

QList<std::pair<QString, QString>> PlatformBridge::listDistributors()
{
    QList<std::pair<QString, QString>> result;
    const JniObject context = applicationContext();
    // {package name, label} pairs, one after the other.
    const JniObject array = JniObject::callStaticObjectMethod(
        LibraryClass, "listDistributors", "(Landroid/content/Context;)[Ljava/lang/String;",
        context.object());
    // Covers both a failed call and a null array, so the caller sees an empty list in either case.
    if (!array.isValid())
        return result;
    JniEnvironment env;
    JNIEnv *jni = env.jniEnv();
    if (!jni)
        return result;
    const auto strings = array.object<jobjectArray>();
    const jsize size = jni->GetArrayLength(strings);
    // The bound keeps i + 1 inside the array: with 5 elements, pairs 0-1 and 2-3 are read and the
    // unpaired element 4 is ignored.
    for (jsize i = 0; i + 1 < size; i += 2) {
        const auto name = static_cast<jstring>(jni->GetObjectArrayElement(strings, i));
        const auto label = static_cast<jstring>(jni->GetObjectArrayElement(strings, i + 1));
        // Few JNI calls are allowed while an exception is pending, so reading stops here; pairs
        // already appended are still returned.
        if (env.checkAndClearExceptions(JniEnvironment::OutputMode::Verbose))
            break;
        // A null name converts to a null QString, so its pair is skipped. A null label doesn't
        // drop the pair: the entry just gets an empty label.
        const QString packageName = fromJavaString(jni, name);
        if (!packageName.isEmpty())
            result.append({packageName, fromJavaString(jni, label)});
        // Released on each turn, or a long list would hold two local references per pair until
        // control returns to Java.
        if (name)
            jni->DeleteLocalRef(name);
        if (label)
            jni->DeleteLocalRef(label);
    }
    return result;
}

QString PlatformBridge::savedDistributor()
{
    const JniObject context = applicationContext();
    const JniObject name = JniObject::callStaticObjectMethod(
        LibraryClass, "getSavedDistributor", "(Landroid/content/Context;)Ljava/lang/String;",
        context.object());
    return name.isValid() ? name.toString() : QString();
}

void PlatformBridge::saveDistributor(const QString &distributor)
{
    const JniObject context = applicationContext();
    // An empty name means no choice: the saved one is forgotten rather than replaced by an empty
    // string.
    if (distributor.isEmpty()) {
        JniObject::callStaticMethod<void>(LibraryClass, "forgetDistributor",
                                          "(Landroid/content/Context;)V", context.object());
        return;
    }
    const JniObject name = JniObject::fromString(distributor);
    JniObject::callStaticMethod<void>(LibraryClass, "saveDistributor",
                                      "(Landroid/content/Context;Ljava/lang/String;)V",
                                      context.object(), name.object<jstring>());
}

void PlatformBridge::startLink()
{
    const JniObject context = applicationContext();
    JniObject::callStaticMethod<void>(LibraryClass, "startLink", "(Landroid/content/Context;)V",
                                      context.object());
}

} // namespace Tidewire
