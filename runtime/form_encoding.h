#pragma once

// application/x-www-form-urlencoded, as HTML forms write it: fields joined by
// '&', name and value by '='; letters, digits and "-._~" stay, a space becomes
// '+', every other byte of the UTF-8 text is percent-encoded. Request bodies
// (OAuth, push registration) and query strings (the sign-in callback) use it.

#include <QByteArray>
#include <QList>
#include <QString>

#include <utility>

namespace pexal {

// Name/value pairs in the order they are written or were read.
using FormFields = QList<std::pair<QString, QString>>;

QByteArray encodeForm(const FormFields &fields);

// Reads what encodeForm writes, and what other writers send: '+' and "%20" are
// both a space, a field without '=' has the empty value, empty fields ("&&")
// are skipped. Invalid UTF-8 becomes replacement characters.
FormFields decodeForm(const QByteArray &body);

// The value of the first field called `name`, or the empty text.
QString formValue(const FormFields &fields, const QString &name);

} // namespace pexal
