// SPDX-License-Identifier: LGPL-2.1-or-later
#include "jvmfixture.h"

#include "testjvm.h"

namespace JvmFixture {

namespace {

// Test helpers that drive a Java double over JNI, all on the one process-wide JVM held in this
// object. start() has to succeed first, because the helpers that talk to Java take their JNIEnv
// from env() and look classes up in that JVM. Setters write the double's static fields, event
// helpers call its static methods with converted Qt values, and the take helpers share takeRows()
// to turn a Java String[][] into Qt lists. After talking to Java they call check(), so a Java
// exception ends the test process instead of leaking into a later JNI call.
EmbeddedJvm jvm;

// The double of the platform: what the library calls is recorded there, and
// it plays the distributor's answers.
constexpr char PlatformClass[] = "org/veltro/tidewire/TestPlatform";

// The stack trace is printed before qFatal() ends the process, since the fatal message itself does
// not say which exception was pending.
void check(JNIEnv *e)
{
    if (e->ExceptionCheck()) {
        e->ExceptionDescribe();
        e->ExceptionClear();
        qFatal("unexpected Java exception in the test fixture");
    }
}

// Returns a local reference that the caller owns: delete it, or hold a LocalFrame around the call.
// Names use slashes, and a class that cannot be found ends the process in check().
jclass clazz(const char *name)
{
    jclass c = env()->FindClass(name);
    check(env());
    return c;
}

jstring string(const QString &text)
{
    // Null and empty differ here: a null QString becomes Java null, while an empty one becomes "".
    if (text.isNull())
        return nullptr;
    // Both sides hold UTF-16, so the cast needs no conversion. The length counts code units: one
    // emoji outside the basic plane counts as 2.
    return env()->NewString(reinterpret_cast<const jchar *>(text.utf16()), jsize(text.size()));
}

QString text(JNIEnv *e, jstring s)
{
    return TestJvm::text(e, s);
}

// Runs the double's fire() on the calling thread and returns when it does. The single-event
// helpers below differ only in the kind and in which arguments they fill.
void callReceiver(const char *kind, const QString &token, const QString &textArgument,
                  const QByteArray &bytes, bool nullBody)
{
    JNIEnv *e = env();
    const jclass receiver = clazz(PlatformClass);
    const jmethodID fire = e->GetStaticMethodID(
        receiver, "fire", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;[B)V");
    check(e);
    jbyteArray array = nullptr;
    // With nullBody the bytes are ignored and Java gets null; otherwise empty bytes still arrive
    // as a zero-length array, so a test can tell the two cases apart.
    if (!nullBody) {
        array = e->NewByteArray(jsize(bytes.size()));
        e->SetByteArrayRegion(array, 0, jsize(bytes.size()),
                              reinterpret_cast<const jbyte *>(bytes.constData()));
    }
    const jstring k = e->NewStringUTF(kind);
    const jstring t = string(token);
    const jstring x = string(textArgument);
    e->CallStaticVoidMethod(receiver, fire, k, t, x, array);
    check(e);
    // This thread does not return to a Java caller that would free its local references, so they
    // would pile up over a test run unless deleted here.
    for (jobject local : {jobject(k), jobject(t), jobject(x), jobject(array), jobject(receiver)})
        if (local)
            e->DeleteLocalRef(local);
}

// Frees every local reference made in a helper at once.
struct LocalFrame
{
    JNIEnv *e;
    explicit LocalFrame(JNIEnv *env) : e(env) { e->PushLocalFrame(256); }
    // Passing nullptr carries no reference out of the frame, so a helper must copy its result into
    // Qt or primitive values before it returns.
    ~LocalFrame() { e->PopLocalFrame(nullptr); }
};

} // namespace

bool start(QString *error)
{
    // A repeated call succeeds without running install again and leaves error untouched.
    if (jvm.isCreated())
        return true;
    if (!TestJvm::start(jvm, {QStringLiteral(TIDEWIRE_TEST_JAR)}, error))
        return false;
    jvm.callStaticVoid(PlatformClass, "install");
    return true;
}

bool finish(QString *error)
{
    return TestJvm::destroy(jvm, error);
}

JNIEnv *env()
{
    // Tests call in from the thread that created the JVM.
    return jvm.env();
}

QStringList jniWarnings()
{
    return TestJvm::jniWarnings();
}

void resetDistributor()
{
    JNIEnv *e = env();
    const jclass distributor = clazz(PlatformClass);
    e->CallStaticVoidMethod(distributor, e->GetStaticMethodID(distributor, "reset", "()V"));
    check(e);
    e->DeleteLocalRef(distributor);
}

void setSelectedDistributor(const QString &name)
{
    JNIEnv *e = env();
    const jclass distributor = clazz(PlatformClass);
    const jstring value = string(name);
    e->SetStaticObjectField(distributor,
                            e->GetStaticFieldID(distributor, "selected", "Ljava/lang/String;"),
                            value);
    check(e);
    if (value)
        e->DeleteLocalRef(value);
    e->DeleteLocalRef(distributor);
}

// The field is looked up by name at run time with the descriptor Z, so it must name a static
// boolean of the double.
void setStaticFlag(const char *field, bool value)
{
    JNIEnv *e = env();
    const jclass distributor = clazz(PlatformClass);
    e->SetStaticBooleanField(distributor, e->GetStaticFieldID(distributor, field, "Z"),
                             value ? JNI_TRUE : JNI_FALSE);
    check(e);
    e->DeleteLocalRef(distributor);
}

void setThrowingMethods(const QString &methods)
{
    JNIEnv *e = env();
    const jclass distributor = clazz(PlatformClass);
    const jstring value = string(methods);
    // The whole field is replaced, so a later call has to name the full set again.
    e->SetStaticObjectField(
        distributor, e->GetStaticFieldID(distributor, "throwingMethods", "Ljava/lang/String;"),
        value);
    check(e);
    e->DeleteLocalRef(value);
    e->DeleteLocalRef(distributor);
}

QList<QStringList> takeRows(const char *className, const char *method)
{
    JNIEnv *e = env();
    LocalFrame frame(e);
    const jclass distributor = clazz(className);
    const auto calls = static_cast<jobjectArray>(e->CallStaticObjectMethod(
        distributor, e->GetStaticMethodID(distributor, method, "()[[Ljava/lang/String;")));
    // Must come before the array is read, as a thrown exception leaves no usable result.
    check(e);
    QList<QStringList> result;
    for (jsize i = 0; i < e->GetArrayLength(calls); ++i) {
        const auto call = static_cast<jobjectArray>(e->GetObjectArrayElement(calls, i));
        QStringList parts;
        // The length is read for each row, so rows may differ in size.
        for (jsize j = 0; j < e->GetArrayLength(call); ++j) {
            const auto part = static_cast<jstring>(e->GetObjectArrayElement(call, j));
            parts.append(text(e, part));
            if (part)
                e->DeleteLocalRef(part);
        }
        result.append(parts);
        // Deleting inside the loops keeps the count of live references flat. Otherwise 100 rows of
        // 4 strings would hold 500, well over the 256 the frame asks for.
        e->DeleteLocalRef(call);
    }
    e->DeleteLocalRef(calls);
    e->DeleteLocalRef(distributor);
    return result;
}

QList<QStringList> takeCalls()
{
    return takeRows(PlatformClass, "takeCalls");
}

QList<QStringList> takeRoutedCalls()
{
    return takeRows(PlatformClass, "takeRoutedCalls");
}

void setMissingDistributors(const QString &names)
{
    JNIEnv *e = env();
    const jclass distributor = clazz(PlatformClass);
    const jstring value = string(names);
    e->SetStaticObjectField(
        distributor, e->GetStaticFieldID(distributor, "missing", "Ljava/lang/String;"), value);
    check(e);
    e->DeleteLocalRef(value);
    e->DeleteLocalRef(distributor);
}

void setUsableDistributors(const QStringList &pairs)
{
    JNIEnv *e = env();
    LocalFrame frame(e);
    const jclass distributor = clazz(PlatformClass);
    jobjectArray array = e->NewObjectArray(jsize(pairs.size()), clazz("java/lang/String"), nullptr);
    for (qsizetype i = 0; i < pairs.size(); ++i)
        e->SetObjectArrayElement(array, jsize(i), string(pairs.at(i)));
    // The static field keeps the array reachable after the frame drops the local reference to it.
    e->SetStaticObjectField(
        distributor, e->GetStaticFieldID(distributor, "usable", "[Ljava/lang/String;"), array);
    check(e);
}

void finishLink(int result, const QString &distributor)
{
    JNIEnv *e = env();
    LocalFrame frame(e);
    const jclass receiver = clazz(PlatformClass);
    e->CallStaticVoidMethod(
        receiver, e->GetStaticMethodID(receiver, "finishLinkOnThread", "(ILjava/lang/String;)V"),
        jint(result), string(distributor));
    check(e);
}

QList<QStringList> takeStoredEventRequests()
{
    return takeRows(PlatformClass, "takeRequests");
}

bool claims(const QString &token)
{
    JNIEnv *e = env();
    LocalFrame frame(e);
    const jclass receiver = clazz(PlatformClass);
    const jboolean claimed = e->CallStaticBooleanMethod(
        receiver, e->GetStaticMethodID(receiver, "claimsToken", "(Ljava/lang/String;)Z"), string(token));
    check(e);
    // A jboolean is a plain value, so it outlives the frame.
    return claimed == JNI_TRUE;
}

QList<QStringList> takeForgottenTokens()
{
    return takeRows(PlatformClass, "takeForgotten");
}

// Drains the same record as takeCalls(), so the selectDistributor rows dropped here cannot be
// fetched afterwards.
QList<QStringList> takeCommandCalls()
{
    QList<QStringList> calls = takeCalls();
    calls.removeIf([](const QStringList &call) {
        // Relies on every row starting with the method name; first() needs a non-empty list.
        return call.first() == QLatin1String("selectDistributor");
    });
    return calls;
}

void newEndpoint(const QString &token, const QString &endpoint)
{
    callReceiver("newEndpoint", token, endpoint, {}, true);
}

void registrationFailed(const QString &token, const QString &reason)
{
    callReceiver("registrationFailed", token, reason, {}, true);
}

void unregistered(const QString &token)
{
    // The first {} is a null QString, so Java receives null for the text, not "".
    callReceiver("unregistered", token, {}, {}, true);
}

void temporarilyUnavailable(const QString &token)
{
    callReceiver("temporarilyUnavailable", token, {}, {}, true);
}

void message(const QString &token, const QByteArray &body, const QString &messageId,
             bool nullBody)
{
    callReceiver("message", token, messageId, body, nullBody);
}

// Events travel as four parallel arrays: index i in each one describes event i. Up to four
// references per event stay until the frame ends, so with the 3 classes and 4 arrays, 62 events (7
// + 248 = 255) fit the 256 requested.
void fireOnJavaThread(const QList<Event> &events)
{
    JNIEnv *e = env();
    LocalFrame frame(e);
    const jclass stringClass = clazz("java/lang/String");
    // FindClass takes an array type by its descriptor, here byte[].
    const jclass bytesClass = clazz("[B");
    const jsize n = jsize(events.size());
    jobjectArray kinds = e->NewObjectArray(n, stringClass, nullptr);
    jobjectArray tokens = e->NewObjectArray(n, stringClass, nullptr);
    jobjectArray texts = e->NewObjectArray(n, stringClass, nullptr);
    jobjectArray bytes = e->NewObjectArray(n, bytesClass, nullptr);
    for (jsize i = 0; i < n; ++i) {
        const Event &event = events.at(i);
        e->SetObjectArrayElement(kinds, i, string(event.kind));
        e->SetObjectArrayElement(tokens, i, string(event.token));
        e->SetObjectArrayElement(texts, i, string(event.text));
        // A body is always an array here, so a null one can be sent only through message().
        jbyteArray array = e->NewByteArray(jsize(event.bytes.size()));
        e->SetByteArrayRegion(array, 0, jsize(event.bytes.size()),
                              reinterpret_cast<const jbyte *>(event.bytes.constData()));
        e->SetObjectArrayElement(bytes, i, array);
    }
    const jclass receiver = clazz(PlatformClass);
    const jmethodID fire = e->GetStaticMethodID(
        receiver, "fireOnThread",
        "([Ljava/lang/String;[Ljava/lang/String;[Ljava/lang/String;[[B)V");
    check(e);
    e->CallStaticVoidMethod(receiver, fire, kinds, tokens, texts, bytes);
    check(e);
}

} // namespace JvmFixture
