#pragma once

#include "runtime/platform_services.h"

namespace pexal {

// The OS credential store through QtKeychain (Secret Service on Linux,
// Keychain on macOS, Credential Manager on Windows).
class KeychainSecureStore final : public SecureStore {
public:
    explicit KeychainSecureStore(QString service);

    QCoro::Task<Result> read(QString key) override;
    QCoro::Task<Result> write(QString key, QString value) override;
    QCoro::Task<Result> remove(QString key) override;

private:
    QString m_service;
};

} // namespace pexal
