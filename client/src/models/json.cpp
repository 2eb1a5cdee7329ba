/*
 * Decodes JSON text from outside and reads its members with their exact types. parse checks the
 * UTF-8, lets keepNonIntegers rewrite whole-valued numbers written with a fraction or exponent,
 * and hands the text to Qt's parser; if Qt rejects it, parse retries with the text wrapped in
 * brackets to accept a lone scalar. isInteger relies on Qt storing integers and doubles
 * differently, which the rewrite preserves. The require readers throw MalformedDataError naming
 * the key. The optional readers return nullopt for undefined or null and otherwise defer to the
 * matching require reader, so a wrong type still throws.
 */
#include "models/json.h"

#include <QJsonDocument>
#include <QStringDecoder>

#include <charconv>
#include <cmath>
#include <limits>

namespace tolvane::json {
namespace {

bool isNumberChar(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Qt stores every whole-valued number as an integer. A token written with a fraction or exponent
// whose value is whole is nudged to the next representable double, so it stays a double and
// isInteger() can tell it apart; the value moves by one unit in the last place at most.
QByteArray keepNonIntegers(const QByteArray& text) {
    QByteArray out;
    qsizetype copied = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n;) {
        const char c = text[i];
        // String contents are skipped whole, so digits inside a key or value are never rewritten.
        if (c == '"') {
            for (++i; i < n && text[i] != '"'; ++i) {
                // A backslash skips the character after it, so an escaped quote does not end the
                // string.
                if (text[i] == '\\') {
                    ++i;
                }
            }
            // The loop stopped on the closing quote; this steps past it.
            ++i;
            continue;
        }
        if (c != '-' && !(c >= '0' && c <= '9')) {
            ++i;
            continue;
        }
        const qsizetype start = i;
        bool fractionOrExponent = false;
        // The token runs over every number character, so "1.5e-3" is read as one token.
        while (i < n && isNumberChar(text[i])) {
            fractionOrExponent |= text[i] == '.' || text[i] == 'e' || text[i] == 'E';
            ++i;
        }
        // Tokens written as plain integers are left as they are, and Qt stores them as integers.
        if (!fractionOrExponent) {
            continue;
        }
        double value = 0;
        const char* first = text.constData() + start;
        // For example, "5.0" parses to 5, which equals its truncation, so it is replaced by
        // nextafter(5, +inf) printed with 17 digits, 5.0000000000000009; "1e3" becomes
        // 1000.0000000000001 the same way.
        const auto [end, ec] = std::from_chars(first, text.constData() + i, value);
        if (ec != std::errc() || end != text.constData() + i || !std::isfinite(value) ||
            value != std::trunc(value) || std::fabs(value) >= 9.2e18) {
            continue;
        }
        out.append(text.constData() + copied, start - copied);
        out.append(
            QByteArray::number(std::nextafter(value, std::numeric_limits<double>::infinity()), 'g', 17));
        copied = i;
    }
    // When nothing was replaced, the input is returned without copying.
    if (copied == 0) {
        return text;
    }
    out.append(text.constData() + copied, n - copied);
    return out;
}

[[noreturn]] void malformed(QLatin1StringView key, const char* expected) {
    throw MalformedDataError(
        QStringLiteral("member \"%1\": expected %2").arg(key, QLatin1StringView(expected)).toStdString());
}

bool absent(const QJsonValue& v) {
    return v.isUndefined() || v.isNull();
}

} // namespace

Parsed parse(const QByteArray& utf8) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    // The decoded text is used only to check UTF-8 validity before it is encoded back for Qt.
    const QString text = decoder.decode(utf8);
    if (decoder.hasError()) {
        return {std::nullopt, ParseFailure::InvalidUtf8};
    }
    const QByteArray prepared = keepNonIntegers(text.toUtf8());
    QJsonParseError error;
    QJsonDocument document = QJsonDocument::fromJson(prepared, &error);
    if (error.error == QJsonParseError::NoError) {
        if (document.isObject()) {
            return {QJsonValue(document.object()), std::nullopt};
        }
        return {QJsonValue(document.array()), std::nullopt};
    }
    // Qt only takes an object or array at the top; a lone scalar is still JSON.
    document = QJsonDocument::fromJson("[" + prepared + "]", &error);
    // Requiring exactly one element rejects text such as "1,2", which the brackets would otherwise
    // turn into a valid two-element array.
    if (error.error == QJsonParseError::NoError && document.array().size() == 1) {
        return {document.array().first(), std::nullopt};
    }
    return {std::nullopt, ParseFailure::NotJson};
}

bool isInteger(const QJsonValue& value) {
    // Qt's variant reports LongLong only for numbers it parsed as integers; a nudged token such as
    // 5.0000000000000009 reports a double.
    return value.isDouble() && value.toVariant().typeId() == QMetaType::LongLong;
}

QString requireString(const QJsonObject& object, QLatin1StringView key) {
    const QJsonValue v = object.value(key);
    if (!v.isString()) {
        malformed(key, "a string");
    }
    return v.toString();
}

qint64 requireInteger(const QJsonObject& object, QLatin1StringView key) {
    const QJsonValue v = object.value(key);
    if (!isInteger(v)) {
        malformed(key, "an integer");
    }
    return v.toInteger();
}

QJsonObject requireObject(const QJsonObject& object, QLatin1StringView key) {
    const QJsonValue v = object.value(key);
    if (!v.isObject()) {
        malformed(key, "an object");
    }
    return v.toObject();
}

QJsonArray requireArray(const QJsonObject& object, QLatin1StringView key) {
    const QJsonValue v = object.value(key);
    if (!v.isArray()) {
        malformed(key, "an array");
    }
    return v.toArray();
}

std::optional<QString> optionalString(const QJsonObject& object, QLatin1StringView key) {
    const QJsonValue v = object.value(key);
    if (absent(v)) {
        return std::nullopt;
    }
    // The key is read again and checked for the required type, so a present member of the wrong
    // type throws rather than giving nullopt.
    return requireString(object, key);
}

std::optional<qint64> optionalInteger(const QJsonObject& object, QLatin1StringView key) {
    const QJsonValue v = object.value(key);
    if (absent(v)) {
        return std::nullopt;
    }
    return requireInteger(object, key);
}

std::optional<QJsonObject> optionalObject(const QJsonObject& object, QLatin1StringView key) {
    const QJsonValue v = object.value(key);
    if (absent(v)) {
        return std::nullopt;
    }
    return requireObject(object, key);
}

QJsonObject asObject(const QJsonValue& value, QLatin1StringView what) {
    if (!value.isObject()) {
        malformed(what, "an object");
    }
    return value.toObject();
}

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace tolvane::json
