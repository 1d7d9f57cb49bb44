// The packaged .env parser: any text gives entries, never a failure; keys are
// unique, trimmed, non-empty and hold neither "=" nor a line break; the
// holder loaded from the same text answers the same application URL.

#include "fuzz_support.h"

#include "app/common/debug_console.h"

#include "app/common/environment_variables.h"

#include <QSet>
#include <stdexcept>

using namespace pexal;

// The targets log what they refuse, thousands of times a second.
static const bool quietConsole = (setConsoleSink([](const QString &) {}), true);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QString text = QString::fromUtf8(fuzz::bytes(data, size));
    const QList<EnvEntry> entries = parseEnvFile(text);

    QSet<QString> keys;
    for (const EnvEntry &entry : entries) {
        FUZZ_CHECK_MSG(!entry.key.isEmpty(), text);
        FUZZ_CHECK_MSG(entry.key == entry.key.trimmed(), entry.key);
        FUZZ_CHECK_MSG(!entry.key.contains(u'=') && !entry.key.contains(u'\n'), entry.key);
        FUZZ_CHECK_MSG(!keys.contains(entry.key), entry.key);
        keys.insert(entry.key);
    }
    FUZZ_CHECK(parseEnvFile(text) == entries);

    if (text.isEmpty())
        return 0;
    EnvironmentVariables::verifyText(text);
    FUZZ_CHECK(EnvironmentVariables::isInitialized());
    const auto found = std::find_if(entries.cbegin(), entries.cend(),
                                    [](const EnvEntry &e) { return e.key == QLatin1String("API_SERVICE_URL"); });
    if (found == entries.cend()) {
        bool threw = false;
        try {
            EnvironmentVariables::appUrl();
        } catch (const std::runtime_error &) {
            threw = true;
        }
        FUZZ_CHECK(threw);
    } else {
        FUZZ_CHECK(EnvironmentVariables::appUrl() == found->value);
    }
    return 0;
}
