#pragma once

#include "models/app_models.h"

#include <QCoro/QCoroTask>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace tolvane {

// User-facing texts of the REST client, shown unchanged by the interface.
namespace apiTexts {
inline const QString serverUnavailable = QStringLiteral("Server unavailable");
inline const QString invalidResponse = QStringLiteral("Invalid server response");
inline const QString serverError = QStringLiteral("Server error");
} // namespace apiTexts

// Every failure of a request that the REST client recognises; message is shown to the user as is.
class ApiException : public std::exception {
public:
    explicit ApiException(QString message, std::optional<int> statusCode = {});

    [[nodiscard]] QString message() const { return _message; }
    // The HTTP status of a readable reply; absent when no reply arrived or it could not be read.
    [[nodiscard]] std::optional<int> statusCode() const { return _statusCode; }
    [[nodiscard]] const char* what() const noexcept override { return _what.c_str(); }

private:
    QString _message;
    std::optional<int> _statusCode;
    std::string _what;
};

// A TLS or HTTP protocol failure: passed on to the caller, never turned into a user message.
class TransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ApiTimings {
    std::chrono::milliseconds connect{8000};
    std::chrono::milliseconds responseHead{10000};
};

// The calling server's REST interface. Holds nothing but its base URL and time limits, so several
// requests may run at once and an instance may be copied or moved freely.
class ApiService {
public:
    explicit ApiService(QString baseUrl, ApiTimings timings = {});

    [[nodiscard]] QString baseUrl() const { return _baseUrl; }

    QCoro::Task<QJsonObject> login(QString username, QString password) const;
    QCoro::Task<User> me(QString token) const;
    QCoro::Task<QList<Contact>> contacts(QString token) const;
    QCoro::Task<QList<CallHistoryItem>> history(QString token) const;
    QCoro::Task<QJsonArray> iceServers(QString token) const;
    QCoro::Task<Contact> addContact(QString token, QString phone) const;
    QCoro::Task<> logout(QString token) const;
    QCoro::Task<QJsonObject> latestUpdate() const;

private:
    // Sends one request on a network manager of its own and returns the reply's JSON object; throws
    // ApiException for every recognised failure (see api_service.cpp for the mapping).
    QCoro::Task<QJsonObject> _request(QByteArray method, QString path, std::optional<QString> token,
                                      std::optional<QJsonObject> body) const;

    QString _baseUrl;
    ApiTimings _timings;
};

} // namespace tolvane
