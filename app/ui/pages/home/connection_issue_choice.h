#pragma once

#include <QString>

#include <optional>

namespace pexal {

// The pages that can cover the web view when something stands between the
// user and the web application.
enum class ConnectionIssuePage { None, Offline, GraphicsUnsupported, PageNotLoaded, Vpn };

// The page state the choice depends on.
struct ConnectionIssueInputs {
    bool isOffline = false;
    bool continuedAfterInternetError = false;
    bool isVpnActive = false;
    bool continuedWithVpn = false;
    std::optional<QString> errorDescription;
    bool graphicsUnsupported = false;
    bool isRetrying = false;
};

// Whether the home page stacks its overlay above the web view.
bool overlayPresent(const ConnectionIssueInputs &inputs);

// Which page the overlay shows: offline wins over everything, an error over
// the VPN notice; once the user continued past the offline notice nothing is
// shown while offline, not even an error.
ConnectionIssuePage chooseConnectionIssuePage(const ConnectionIssueInputs &inputs);

} // namespace pexal
