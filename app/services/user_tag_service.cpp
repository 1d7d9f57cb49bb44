#include "app/services/user_tag_service.h"

#include "app/common/preference_store.h"
#include "runtime/platform_services.h"

#include <memory>

namespace pexal {

namespace {

const QString tagsKey = QStringLiteral("user_tags");
const QString userIdKey = QStringLiteral("user_id");
const QString loginStatusKey = QStringLiteral("user_login_status");

enum class ReadState { Ok, Unreadable };

struct StoredTags {
    ReadState state = ReadState::Ok;
    QStringList tags;
};

// The stored list. A value that is not a list of text counts as no tags (the
// next write replaces it); a store that cannot be read at all is reported, so
// a change is not written over tags that were merely out of reach.
QCoro::Task<StoredTags> readStoredTags() {
    SharedPreferencesService &preferences = SharedPreferencesService::instance();
    StoredTags stored;
    try {
        auto opening = preferences.init();
        co_await std::move(opening);
        if (!preferences.isInitialized()) {
            stored.state = ReadState::Unreadable;
            co_return stored;
        }
        stored.tags = preferences.getValue<QStringList>(tagsKey).value_or(QStringList());
    } catch (const PreferenceTypeError &) {
        stored.tags.clear();
    } catch (...) {
        stored.state = ReadState::Unreadable;
        stored.tags.clear();
    }
    co_return stored;
}

QCoro::Task<bool> writeTags(QStringList tags) {
    try {
        auto writing = SharedPreferencesService::instance().setValue<QStringList>(tagsKey, std::move(tags));
        const bool written = co_await std::move(writing);
        co_return written;
    } catch (...) {
        co_return false;
    }
}

} // namespace

QCoro::Task<QStringList> UserTagService::getUserTags() {
    auto reading = readStoredTags();
    StoredTags stored = co_await std::move(reading);
    co_return std::move(stored.tags);
}

QCoro::Task<> UserTagService::addUserTag(QString tag) {
    auto reading = readStoredTags();
    StoredTags stored = co_await std::move(reading);
    if (stored.state != ReadState::Ok || stored.tags.contains(tag))
        co_return;
    stored.tags.append(tag);
    // Written before the topic call: a failed subscription leaves the tag
    // stored, and adding it again does not retry.
    auto writing = writeTags(stored.tags);
    co_await std::move(writing);
    auto subscribing = subscribeToTagTopic(tag);
    co_await std::move(subscribing);
}

QCoro::Task<> UserTagService::removeUserTag(QString tag) {
    auto reading = readStoredTags();
    StoredTags stored = co_await std::move(reading);
    if (stored.state != ReadState::Ok || !stored.tags.contains(tag))
        co_return;
    stored.tags.removeAll(tag);
    auto writing = writeTags(stored.tags);
    co_await std::move(writing);
    auto unsubscribing = unsubscribeFromTagTopic(tag);
    co_await std::move(unsubscribing);
}

QCoro::Task<> UserTagService::subscribeToTagTopic(QString tag) {
    const std::shared_ptr<PushMessagingService> push = services().pushMessaging;
    if (!push)
        co_return;
    try {
        auto subscribing = push->subscribeToTopic(topicFor(tag));
        co_await std::move(subscribing);
    } catch (...) {
    }
}

QCoro::Task<> UserTagService::unsubscribeFromTagTopic(QString tag) {
    const std::shared_ptr<PushMessagingService> push = services().pushMessaging;
    if (!push)
        co_return;
    try {
        auto unsubscribing = push->unsubscribeFromTopic(topicFor(tag));
        co_await std::move(unsubscribing);
    } catch (...) {
    }
}

QCoro::Task<> UserTagService::setUserLoginStatus(bool status, std::optional<QString> userId) {
    SharedPreferencesService &preferences = SharedPreferencesService::instance();
    try {
        auto writingStatus = preferences.setValue<bool>(loginStatusKey, status);
        co_await std::move(writingStatus);
        if (userId) {
            auto writingId = preferences.setValue<QString>(userIdKey, *userId);
            co_await std::move(writingId);
        }
    } catch (...) {
    }
}

QCoro::Task<std::optional<QString>> UserTagService::getUserId() {
    SharedPreferencesService &preferences = SharedPreferencesService::instance();
    std::optional<QString> id;
    try {
        auto opening = preferences.init();
        co_await std::move(opening);
        id = preferences.getValue<QString>(userIdKey);
    } catch (...) {
        id.reset();
    }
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
