#include "app/services/user_tag_service.h"

#include "app/common/preference_store.h"
#include "runtime/async.h"
#include "runtime/expected.h"
#include "runtime/platform_services.h"

#include <memory>

namespace pexal {

namespace {

const QString tagsKey = QStringLiteral("user_tags");
const QString userIdKey = QStringLiteral("user_id");
const QString loginStatusKey = QStringLiteral("user_login_status");

// The preference store reports a store it cannot read, and a value of another
// kind, by throwing: this is the one place that turns both into results. A
// value of another kind reads as none (the next write replaces it).
template<typename T>
Expected<std::optional<T>> readPreference(const QString &key) {
    try {
        return SharedPreferencesService::instance().getValue<T>(key);
    } catch (const PreferenceTypeError &) {
        return std::optional<T>();
    } catch (...) {
        return fail(describeException(std::current_exception()));
    }
}

// Whether the store kept the value; a failure when it could not be written at all.
template<typename T>
QCoro::Task<Expected<bool>> writePreference(QString key, T value) {
    bool written = false;
    try {
        auto writing = SharedPreferencesService::instance().setValue<T>(std::move(key), std::move(value));
        written = co_await std::move(writing);
    } catch (...) {
        Failure unusable = fail(describeException(std::current_exception()));
        co_return unusable;
    }
    co_return written;
}

// The stored list. A value that is not a list of text counts as no tags (the
// next write replaces it); a store that cannot be read at all is a failure, so
// a change is not written over tags that were merely out of reach.
QCoro::Task<Expected<QStringList>> readStoredTags() {
    SharedPreferencesService &preferences = SharedPreferencesService::instance();
    auto opening = preferences.init();
    co_await std::move(opening);
    if (!preferences.isInitialized()) {
        Failure unopened = fail(QStringLiteral("The preference store is not open."));
        co_return unopened;
    }
    const Expected<std::optional<QStringList>> stored = readPreference<QStringList>(tagsKey);
    if (!stored) {
        Failure unreadable = fail(stored.error());
        co_return unreadable;
    }
    QStringList tags = stored->value_or(QStringList());
    co_return tags;
}

} // namespace

QCoro::Task<QStringList> UserTagService::getUserTags() {
    auto reading = readStoredTags();
    const Expected<QStringList> stored = co_await std::move(reading);
    QStringList tags = stored.valueOr(QStringList());
    co_return tags;
}

QCoro::Task<> UserTagService::addUserTag(QString tag) {
    auto reading = readStoredTags();
    const Expected<QStringList> stored = co_await std::move(reading);
    if (!stored || stored->contains(tag))
        co_return;
    QStringList tags = *stored;
    tags.append(tag);
    // Written before the topic call: a failed subscription leaves the tag
    // stored, and adding it again does not retry.
    auto writing = writePreference<QStringList>(tagsKey, tags);
    co_await std::move(writing);
    auto subscribing = subscribeToTagTopic(tag);
    co_await std::move(subscribing);
}

QCoro::Task<> UserTagService::removeUserTag(QString tag) {
    auto reading = readStoredTags();
    const Expected<QStringList> stored = co_await std::move(reading);
    if (!stored || !stored->contains(tag))
        co_return;
    QStringList tags = *stored;
    tags.removeAll(tag);
    auto writing = writePreference<QStringList>(tagsKey, tags);
    co_await std::move(writing);
    auto unsubscribing = unsubscribeFromTagTopic(tag);
    co_await std::move(unsubscribing);
}

QCoro::Task<> UserTagService::subscribeToTagTopic(QString tag) {
    const std::shared_ptr<PushMessagingService> push = services().pushMessaging;
    if (!push)
        co_return;
    // A refused subscription is not retried: the tag stays stored.
    auto subscribing = push->subscribeToTopic(topicFor(tag));
    const Expected<void> subscribed = co_await std::move(subscribing);
    Q_UNUSED(subscribed);
}

QCoro::Task<> UserTagService::unsubscribeFromTagTopic(QString tag) {
    const std::shared_ptr<PushMessagingService> push = services().pushMessaging;
    if (!push)
        co_return;
    // A refused unsubscription still leaves the tag dropped.
    auto unsubscribing = push->unsubscribeFromTopic(topicFor(tag));
    const Expected<void> unsubscribed = co_await std::move(unsubscribing);
    Q_UNUSED(unsubscribed);
}

QCoro::Task<> UserTagService::setUserLoginStatus(bool status, std::optional<QString> userId) {
    auto writingStatus = writePreference<bool>(loginStatusKey, status);
    const Expected<bool> statusWritten = co_await std::move(writingStatus);
    // A store that cannot be written takes no id either.
    if (!statusWritten || !userId)
        co_return;
    auto writingId = writePreference<QString>(userIdKey, *userId);
    co_await std::move(writingId);
}

QCoro::Task<std::optional<QString>> UserTagService::getUserId() {
    auto opening = SharedPreferencesService::instance().init();
    co_await std::move(opening);
    const Expected<std::optional<QString>> stored = readPreference<QString>(userIdKey);
    std::optional<QString> id = stored.valueOr(std::nullopt);
    co_return id;
}

QCoro::Task<> UserTagService::handleUserLogin(QString userId) {
    auto status = setUserLoginStatus(true, userId);
    co_await std::move(status);
    auto loggedIn = addUserTag(QStringLiteral("logged_in"));
    co_await std::move(loggedIn);
    auto user = addUserTag(QStringLiteral("user_") + userId);
    co_await std::move(user);
}

QStringList UserTagService::tagsEndingWithLogin(const QStringList &tags, const std::optional<QString> &userId) {
    QStringList selected;
    for (const QString &tag : tags) {
        if (tag == QLatin1String("logged_in") || (userId && tag == QStringLiteral("user_") + *userId) ||
            tag.startsWith(QLatin1String("role_")) || tag.startsWith(QLatin1String("subscription_")))
            selected.append(tag);
    }
    return selected;
}

QCoro::Task<> UserTagService::handleUserLogout() {
    auto readingId = getUserId();
    const std::optional<QString> userId = co_await std::move(readingId);
    auto status = setUserLoginStatus(false);
    co_await std::move(status);
    auto readingTags = getUserTags();
    const QStringList tags = co_await std::move(readingTags);
    for (const QString &tag : tagsEndingWithLogin(tags, userId)) {
        auto removing = removeUserTag(tag);
        co_await std::move(removing);
    }
}

} // namespace pexal
