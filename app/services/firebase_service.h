#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

namespace pexal {

// The application's side of push messaging: the registration token, kept for
// the life of the process once the push client gave one.
class FirebaseService final {
public:
    FirebaseService() = delete;

    // The token, fetched from the push client when none is held yet. Absent
    // when the client has none or fails; never fails itself.
    static QCoro::Task<std::optional<QString>> getFCMToken();

    // The token held now, without asking the push client.
    static const std::optional<QString> &fcmToken();
    // Forgets the held token (tests start each case from a fresh process state).
    static void resetForTesting();

private:
    static QCoro::Task<> fetchFCMToken();
};

} // namespace pexal
