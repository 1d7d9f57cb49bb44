/*
 * Converts name/value lists to and from form-urlencoded bytes: encodeForm joins encoded components
 * with '&' and '=', decodeForm reverses this field by field, and formValue searches a decoded
 * list.
 */
#include "runtime/form_encoding.h"

namespace pexal {

namespace {

QByteArray encodeComponent(const QString &text) {
    // Space is exempted from percent-encoding so that the next line can turn it into '+'; a
    // literal '+' is still encoded, as "%2B".
    QByteArray encoded = text.toUtf8().toPercentEncoding(" ");
    encoded.replace(' ', '+');
    return encoded;
}

QString decodeComponent(QByteArray encoded) {
    // '+' first: a literal plus arrives as "%2B" and must stay one.
    encoded.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(encoded));
}

} // namespace

QByteArray encodeForm(const FormFields &fields) {
    QByteArray body;
    for (const auto &[name, value] : fields) {
        if (!body.isEmpty())
            body += '&';
        body += encodeComponent(name) + '=' + encodeComponent(value);
    }
    return body;
}

FormFields decodeForm(const QByteArray &body) {
    FormFields fields;
    for (const QByteArray &pair : body.split('&')) {
        if (pair.isEmpty())
            continue;
        // Only the first '=' splits the field: "a=b=c" reads as name "a" with value "b=c".
        const qsizetype equals = pair.indexOf('=');
        if (equals < 0)
            fields.append({decodeComponent(pair), QString()});
        else
            fields.append({decodeComponent(pair.left(equals)), decodeComponent(pair.mid(equals + 1))});
    }
    return fields;
}

QString formValue(const FormFields &fields, const QString &name) {
    for (const auto &[fieldName, value] : fields) {
        if (fieldName == name)
            return value;
    }
    return {};
}

} // namespace pexal
