/*
 * Linux checks behind the single-instance socket. SO_PEERCRED tells which user owns the process at
 * the other end of a connected local socket. The lstat, mkdir and chmod calls make sure the
 * socket's directory is a real directory owned by the current user and closed to everyone else.
 */
#include "host/single_instance.h"

#include <QFile>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pexal {

// A failed credentials query returns false, so a peer of unknown identity is treated as another
// user and refused.
bool peerIsSameUser(qintptr socketDescriptor) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == getuid();
}

// True only for a real directory owned by the caller with no group or other bits set; lstat does
// not follow a symlink. With makePrivate, a mkdir failure (for example, the directory already
// exists) is ignored and lstat decides. An open mode such as 0755 gives 0755 & 077 = 055, so chmod
// tightens it.
bool isPrivateDirectory(const QString &path, bool makePrivate) {
    const QByteArray name = QFile::encodeName(path);
    // Created closed: there is no moment in which another user could enter.
    if (makePrivate)
        (void)::mkdir(name.constData(), 0700);
    struct stat info {};
    if (::lstat(name.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid())
        return false;
    if ((info.st_mode & 077) == 0)
        return true;
    return makePrivate && ::chmod(name.constData(), 0700) == 0;
}

} // namespace pexal
