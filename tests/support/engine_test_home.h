#pragma once

// For test and bench programs that start the web engine. The engine keeps its
// profile and caches under HOME and the XDG folders: each run gets a fresh
// temporary home, set up before the engine's process settings are made, and
// removed when the program ends.

#include "runtime/pexal_application.h"

#include <QTemporaryDir>

namespace pexal::test {

class FreshEngineHome final {
public:
    // Call before the application object is made.
    FreshEngineHome() {
        for (const char *name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"})
            qputenv(name, m_home.path().toUtf8() + '/' + name);
        prepareWebEngineProcess();
    }
    FreshEngineHome(const FreshEngineHome &) = delete;
    FreshEngineHome &operator=(const FreshEngineHome &) = delete;

    QString path() const { return m_home.path(); }

private:
    QTemporaryDir m_home;
};

} // namespace pexal::test
