#include "host/single_instance.h"

#include <sys/socket.h>
#include <unistd.h>

namespace pexal {

bool peerIsSameUser(qintptr socketDescriptor) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == getuid();
}

} // namespace pexal
