// The blank-page probe's result parser, fed whatever a page's script could
// answer. A result is read, ignored or refused with a text; a probe that is
// read gives one diagnostics line, and its verdict follows its numbers.

#include "fuzz_support.h"

#include "app/ui/pages/home/blank_page_probe.h"

using namespace pexal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QString text = QString::fromUtf8(fuzz::bytes(data, size));
    const Expected<std::optional<BlankPageProbe>> parsed = BlankPageProbe::fromResultText(text);
    if (!parsed) {
        FUZZ_CHECK(!parsed.error().isEmpty());
        return 0;
    }
    if (!parsed->has_value())
        return 0;
    const BlankPageProbe &probe = **parsed;
    const QString line = probe.logLine();
    FUZZ_CHECK_MSG(line.startsWith(QLatin1String("Blank-page probe: ready=")) && line.endsWith(u'.'), line);
    FUZZ_CHECK_MSG(!line.contains(u'\n') && !line.contains(u'\r'), line);
    if (probe.bodyChildren == 0)
        FUZZ_CHECK(probe.isBlank());
    if (probe.bodyChildren != 0 && probe.bodyTextLength != 0)
        FUZZ_CHECK(!probe.isBlank());
    return 0;
}
