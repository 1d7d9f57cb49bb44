#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>

namespace pexal {

// The user's tags, kept in the preference store ("user_tags", "user_id",
// "user_login_status") and mirrored as push topics "tag_" + tag. No
// operation fails to its caller: store and push failures are swallowed.
class UserTagService final {
public:
    UserTagService() = delete;

    // The stored tags; empty when there are none or they cannot be read.
    static QCoro::Task<QStringList> getUserTags();
    // Stores a tag that is not stored yet and subscribes to its topic.
    static QCoro::Task<> addUserTag(QString tag);
    // Drops a stored tag and unsubscribes from its topic.
    static QCoro::Task<> removeUserTag(QString tag);
    // Writes the log-in status, and the user id when one is given.
    static QCoro::Task<> setUserLoginStatus(bool status, std::optional<QString> userId = std::nullopt);
    static QCoro::Task<std::optional<QString>> getUserId();

    // Log-in: status, then the tags "logged_in" and "user_" + id.
    static QCoro::Task<> handleUserLogin(QString userId);
    // Log-out: status, then every tag tied to the log-in is removed.
    static QCoro::Task<> handleUserLogout();

    // The tags a log-out removes, in stored order: "logged_in", "user_" +
    // the stored id (when there is one) and every "role_" or
    // "subscription_" tag.
    static QStringList tagsEndingWithLogin(const QStringList &tags, const std::optional<QString> &userId);

    static QString topicFor(const QString &tag) { return QStringLiteral("tag_") + tag; }

private:
    static QCoro::Task<> subscribeToTagTopic(QString tag);
    static QCoro::Task<> unsubscribeFromTagTopic(QString tag);
};

} // namespace pexal
