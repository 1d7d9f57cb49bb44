/*
 * In-memory versions of the platform services, each steered by public fields that the test sets
 * before the call and read back through counters or recorded calls afterwards. Gate lets a test
 * park the secure store or the device identifier mid-call and release every waiter at once.
 * Appearance, accessibility and connectivity fakes emit their change signals from a setter, so
 * listeners see updates as if the desktop sent them. The coroutine fakes report failure as
 * fail(...) results, while MemoryPreferences throws std::runtime_error instead.
 */
#pragma once

// In-memory platform services whose answers and failures a test sets.

#include "app/common/preference_store.h"
#include "runtime/platform_services.h"

#include <QCoroSignal>
#include <QList>
#include <QMap>
#include <QObject>
#include <QUrl>

#include <optional>

namespace pexal::test {

// Holds a coroutine until the test opens it.
class Gate final : public QObject {
    Q_OBJECT
public:
    // Returns at once when already open, otherwise suspends until opened fires; there is no way to
    // close the gate again, so it holds one round only.
    QCoro::Task<> wait() {
        if (!m_open)
            co_await qCoro(this, &Gate::opened);
    }
    void open() {
        // The flag is set before the signal, so a coroutine resumed by it, or one calling wait()
        // later, finds the gate open.
        m_open = true;
        Q_EMIT opened();
    }
Q_SIGNALS:
    void opened();

private:
    bool m_open = false;
};

// Light or dark as the test says; set() reports a change as the desktop does.
class FakeAppearance final : public AppearanceService {
    Q_OBJECT
public:
    bool dark = false;
    bool isDark() const override { return dark; }
    void set(bool value) {
        dark = value;
        Q_EMIT changed(value);
    }
};

// The desktop's accessibility status: unknown until the test answers.
class FakeAccessibilityStatus final : public AccessibilityStatus {
    Q_OBJECT
public:
    std::optional<bool> on;
    std::optional<bool> isOn() const override { return on; }
    void answer(bool value) {
        on = value;
        Q_EMIT changed(value);
    }
};

class FakeSecureStore final : public SecureStore {
public:
    QMap<QString, QString> entries;
    bool failReads = false;
    bool failWrites = false;
    int writes = 0;
    Gate *hold = nullptr; // when set, every call waits for it

    // After the gate, failReads gives Failed with its text, an unknown key gives NotFound with an
    // empty value, otherwise Ok with the stored value.
    QCoro::Task<Result> read(QString key) override {
        if (hold)
            co_await hold->wait();
        if (failReads)
            co_return Result{Status::Failed, {}, QStringLiteral("read refused")};
        if (!entries.contains(key))
            co_return Result{Status::NotFound, {}, {}};
        co_return Result{Status::Ok, entries.value(key), {}};
    }
    QCoro::Task<Result> write(QString key, QString value) override {
        if (hold)
            co_await hold->wait();
        // Counted after the gate but before the refusal check, so refused writes are counted too,
        // and entries is left unchanged when failWrites is on.
        ++writes;
        if (failWrites)
            co_return Result{Status::Failed, {}, QStringLiteral("write refused")};
        entries.insert(key, value);
        co_return Result{Status::Ok, {}, {}};
    }
    QCoro::Task<Result> remove(QString key) override {
        // Ignores the gate and both failure switches, and answers Ok even for a key that was never
        // stored.
        entries.remove(key);
        co_return Result{Status::Ok, {}, {}};
    }
};

class FakeDeviceInfo final : public DeviceInfoService {
public:
    // Left empty, rawIdentifier() fails with "no machine id"; the gate, if set, is awaited first.
    std::optional<QString> raw;          // absent: the platform cannot tell
    std::optional<QString> computer = QStringLiteral("Lesson Laptop");
    QString host = QStringLiteral("lesson-laptop");
    Gate *holdRaw = nullptr;

    QCoro::Task<Expected<QString>> rawIdentifier() override {
        if (holdRaw)
            co_await holdRaw->wait();
        if (!raw)
            co_return fail(QStringLiteral("no machine id"));
        co_return QString(*raw); // QCoro 0.8 moves from a converted lvalue: copy first
    }
    QCoro::Task<Expected<QString>> computerName() override {
        if (!computer)
            co_return fail(QStringLiteral("no computer name"));
        co_return QString(*computer);
    }
    QString hostName() override { return host; }
    QString osVersion() override { return QStringLiteral("Debian GNU/Linux 12 (bookworm)"); }
    QString platformName() override { return QStringLiteral("linux"); }
    QString deviceType() override { return QStringLiteral("desktop"); }
};

class FakePaths final : public PathService {
public:
    explicit FakePaths(QString support) : supportDir(std::move(support)) {}
    QString supportDir;
    Expected<QString> supportDirectory() override { return supportDir; }
    Expected<QString> documentsDirectory() override { return supportDir + QStringLiteral("/Documents"); }
};

class FakePackageInfo final : public PackageInfoService {
public:
    // Set to nullopt to make packageInfo() fail with "package manager unavailable".
    std::optional<PackageInfo> info = PackageInfo{QStringLiteral("2.3.4"), QStringLiteral("56")};
    QCoro::Task<Expected<PackageInfo>> packageInfo() override {
        if (!info)
            co_return fail(QStringLiteral("package manager unavailable"));
        co_return PackageInfo(*info);
    }
};

// A push client that records topic calls in order; tokens and failures are set by the test.
class FakePushMessaging final : public PushMessagingService {
public:
    std::optional<QString> registrationToken;
    bool failToken = false;
    bool failTopics = false;
    int tokenRequests = 0;
    QStringList calls; // "+topic" for a subscription, "-topic" for an unsubscription

    bool failMessaging = false;
    bool failPermission = false;
    bool permissionGranted = true;
    int messagingCalls = 0;
    int permissionRequests = 0;
    // The answer to the initial-message question, given when `initialGate`
    // (if set) opens.
    std::optional<PushMessage> launchMessage;
    bool failInitialMessage = false;
    int initialMessageRequests = 0;

    QCoro::Task<Expected<void>> initializePlatform(PushOptions) override { co_return Expected<void>(); }
    QCoro::Task<Expected<void>> initializeMessaging() override {
        ++messagingCalls;
        if (failMessaging)
            co_return fail(QStringLiteral("messaging refused"));
        co_return Expected<void>();
    }
    QCoro::Task<Expected<std::optional<QString>>> token() override {
        // Counted before the failure check, so failed requests are counted; with failToken off an
        // empty registrationToken is a successful answer of no token.
        ++tokenRequests;
        if (failToken)
            co_return fail(QStringLiteral("no registration"));
        co_return std::optional<QString>(registrationToken);
    }
    QCoro::Task<Expected<bool>> requestPermission() override {
        ++permissionRequests;
        if (failPermission)
            co_return fail(QStringLiteral("permission request failed"));
        co_return permissionGranted;
    }
    QCoro::Task<Expected<std::optional<PushMessage>>> initialMessage() override {
        ++initialMessageRequests;
        if (failInitialMessage)
            co_return fail(QStringLiteral("no launch information"));
        // Given as it stands, so an empty launchMessage means a successful launch with no message.
        co_return launchMessage;
    }
    // The push client's three ways of handing over a message.
    void receiveInForeground(const PushMessage &message) { deliverForegroundMessage(message); }
    void openNotification(const PushMessage &message) { deliverOpenedNotification(message); }
    void receiveInBackground(const PushMessage &message) { deliverBackgroundMessage(message); }
    QCoro::Task<Expected<void>> subscribeToTopic(QString topic) override {
        // Recorded before the failure check, so a test sees the attempted order of topic calls
        // even when failTopics refuses them.
        calls.append(QStringLiteral("+") + topic);
        if (failTopics)
            co_return fail(QStringLiteral("topic refused"));
        co_return Expected<void>();
    }
    QCoro::Task<Expected<void>> unsubscribeFromTopic(QString topic) override {
        calls.append(QStringLiteral("-") + topic);
        if (failTopics)
            co_return fail(QStringLiteral("topic refused"));
        co_return Expected<void>();
    }
};

class MemoryPreferences final : public PreferenceBackend {
public:
    QMap<QString, QVariant> values;
    bool failReads = false;
    bool failRemoves = false;

    std::optional<QVariant> read(const QString &key) override {
        // Throws rather than returning nullopt, so a caller can tell an unavailable store from a
        // key that is absent.
        if (failReads)
            throw std::runtime_error("preference store unavailable");
        if (!values.contains(key))
            return std::nullopt;
        return values.value(key);
    }
    bool write(const QString &key, const QVariant &value) override {
        // Always succeeds; there is no switch to make writes fail.
        values.insert(key, value);
        return true;
    }
    bool remove(const QString &key) override {
        // Throws before touching values, so a failed remove leaves the stored value in place.
        if (failRemoves)
            throw std::runtime_error("preference store is read-only");
        values.remove(key);
        return true;
    }
};

// The network as the test says it is: `report` changes it and tells the listeners.
class FakeConnectivity final : public ConnectivityMonitor {
public:
    QList<ConnectionKind> kinds{ConnectionKind::Wifi};
    bool start() override { return true; }
    QList<ConnectionKind> currentKinds() const override { return kinds; }
    void report(QList<ConnectionKind> next) {
        // The list is replaced before the signal, so a listener calling currentKinds() from its
        // handler already sees the new kinds; set() and answer() above keep the same order.
        kinds = next;
        Q_EMIT changed(next);
    }
};

// The system browser: takes every URL and remembers it.
class FakeUrlOpener final : public UrlOpener {
public:
    QList<QUrl> opened;
    bool openUrl(const QUrl &url) override {
        opened.append(url);
        return true;
    }
};

// The microphone permission: `current` until asked, `answer` once the user was asked.
class FakeMicrophone final : public MicrophonePermission {
public:
    // Both start as Denied; request() gives `answer` but never changes `current`, so status()
    // keeps returning `current` until the test sets it.
    Status current = Status::Denied;
    Status answer = Status::Denied;
    int requests = 0;
    int settingsOpened = 0;
    QCoro::Task<Status> status() override { co_return Status(current); }
    QCoro::Task<Status> request() override {
        ++requests;
        co_return Status(answer);
    }
    QCoro::Task<bool> openSettings() override {
        ++settingsOpened;
        co_return true;
    }
};

} // namespace pexal::test
