// The stored-file name of a download URL. For any URL that has one:
// - the hash is 16 lower-case hex digits and the two directory levels are its
//   first two characters;
// - the file name is the hash plus an extension, one path segment that
//   cannot leave its directory;
// - the name depends on origin and path only: a query or fragment added to
//   the URL changes nothing, and the hash input is itself a URL with a name.
// (Qt's path normalisation is not idempotent for paths such as "/a/.:/b" or
// "//x", so the hash input's own name may differ from the URL's.)

#include "fuzz_support.h"

#include "app/downloads/download_store.h"

using namespace pexal;

namespace {

bool isLowerHex(const QString &text) {
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QString text = QString::fromUtf8(fuzz::bytes(data, size));
    const Expected<StoredFileName> name = storedFileName(text);
    if (!name) {
        FUZZ_CHECK(!name.error().isEmpty());
        // The URL may carry a token: failures never repeat it.
        if (text.size() > 8)
            FUZZ_CHECK_MSG(!name.error().contains(text), name.error());
        return 0;
    }
    FUZZ_CHECK_MSG(name->urlHash.size() == 16 && isLowerHex(name->urlHash), name->urlHash);
    FUZZ_CHECK(name->firstLevel == name->urlHash.left(1));
    FUZZ_CHECK(name->secondLevel == name->urlHash.mid(1, 1));
    FUZZ_CHECK(name->hashedName.startsWith(name->urlHash));
    FUZZ_CHECK_MSG(!name->hashedName.contains(u'/') && !name->hashedName.contains(u'\\') &&
                       !name->hashedName.contains(QChar(0)),
                   name->hashedName);
    FUZZ_CHECK_MSG(!name->hashInput.contains(u'?') && !name->hashInput.contains(u'#'), name->hashInput);

    // The hash input is a URL again: origin and path, nothing else.
    const Expected<StoredFileName> again = storedFileName(name->hashInput);
    FUZZ_CHECK_MSG(again.ok(), again.error() + QStringLiteral(": ") + name->hashInput);

    if (!text.contains(u'#') && text == text.trimmed()) {
        const Expected<StoredFileName> withQuery = storedFileName(text + QStringLiteral("?token=s3cr3t#part"));
        if (withQuery.ok())
            FUZZ_CHECK_MSG(withQuery->urlHash == name->urlHash, text);
    }
    return 0;
}
