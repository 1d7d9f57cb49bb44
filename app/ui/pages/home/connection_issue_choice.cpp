/*
 * Decides from the page state whether the overlay is shown and which page it holds; both functions
 * test the same conditions in the same order, so overlayPresent is true exactly when the choice is
 * not None.
 */
#include "app/ui/pages/home/connection_issue_choice.h"

namespace pexal {

bool overlayPresent(const ConnectionIssueInputs &in) {
    if (in.isOffline)
        return !in.continuedAfterInternetError;
    return in.errorDescription.has_value() || (in.isVpnActive && !in.continuedWithVpn);
}

ConnectionIssuePage chooseConnectionIssuePage(const ConnectionIssueInputs &in) {
    if (in.isOffline)
        return in.continuedAfterInternetError ? ConnectionIssuePage::None : ConnectionIssuePage::Offline;
    if (in.errorDescription)
        return in.graphicsUnsupported ? ConnectionIssuePage::GraphicsUnsupported : ConnectionIssuePage::PageNotLoaded;
    if (in.isVpnActive && !in.continuedWithVpn)
        return ConnectionIssuePage::Vpn;
    return ConnectionIssuePage::None;
}

} // namespace pexal
