#include "services/api_service.h"

#include "models/json.h"
#include "models/web_url.h"

#include <QCoro/QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace tolvane {
namespace {

using namespace Qt::StringLiterals;

struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};

// A failure before any response head arrived. Everything at the socket level (name lookup, refused
// or reset connections, our own time-outs) means the server cannot be reached; TLS is passed on.
[[noreturn]] void failWithoutReply(QNetworkReply::NetworkError error, const QString& detail) {
    if (error == QNetworkReply::SslHandshakeFailedError) {
        throw TransportError(("TLS failure: " + detail).toStdString());
    }
    const bool network = error > QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied;
    if (network) {
        throw ApiException(apiTexts::serverUnavailable);
    }
    throw TransportError(("HTTP failure: " + detail).toStdString());
}

} // namespace

ApiException::ApiException(QString message, std::optional<int> statusCode)
    : _message(std::move(message))
    , _statusCode(statusCode)
    , _what(_message.toStdString()) {}

ApiService::ApiService(QString baseUrl, ApiTimings timings)
    : _baseUrl(std::move(baseUrl))
    , _timings(timings) {}

QCoro::Task<QJsonObject> ApiService::_request(QByteArray method, QString path, std::optional<QString> token,
                                              std::optional<QJsonObject> body) const {
    // Nothing of this object is touched after the first suspension: a request may outlive it.
    const ApiTimings timings = _timings;
    const QUrl url(_baseUrl + path, QUrl::StrictMode);
    if (!isWebUrl(url)) {
        throw ApiException(apiTexts::invalidResponse);
    }

    // A manager of its own per request; deleting it closes every connection it still holds. The
    // deletion is deferred because the reply's finished signal may still be on the stack.
    const std::unique_ptr<QNetworkAccessManager, DeleteLater> manager(new QNetworkAccessManager);
    manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);

    QNetworkRequest request(url);
    // HTTP/1.1 only: the time limits below follow the reply's requestSent signal, which is known
    // to be emitted on that path; the bodies are small, so multiplexing would gain nothing.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setRawHeader("Content-Type", "application/json; charset=utf-8");
    request.setRawHeader("Accept", "application/json");
    if (token) {
        request.setRawHeader("Authorization", "Bearer " + token->toUtf8());
    }

    QNetworkReply* reply = nullptr;
    if (method == "GET") {
        reply = manager->get(request);
    } else {
        reply = manager->post(request, body ? json::compact(*body) : QByteArray());
    }

    // QNetworkAccessManager has no connection time-out of its own. The connection limit runs from
    // the start until the request has been written or TLS is up (name lookup, TCP and TLS set-up);
    // the head limit runs from then until the status line and headers have arrived. The body has no
    // limit. A time-out aborts the reply, which closes its connection at once.
    auto timedOut = std::make_shared<bool>(false);
    const auto expire = [reply, timedOut] {
        *timedOut = true;
        reply->abort();
    };
    auto* connectTimer = new QTimer(reply);
    auto* headTimer = new QTimer(reply);
    for (QTimer* timer : {connectTimer, headTimer}) {
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, reply, expire);
    }
    connectTimer->setInterval(timings.connect);
    headTimer->setInterval(timings.responseHead);
    const auto connectionMade = [connectTimer, headTimer] {
        if (connectTimer->isActive()) {
            connectTimer->stop();
            headTimer->start();
        }
    };
    QObject::connect(reply, &QNetworkReply::requestSent, connectTimer, connectionMade);
    QObject::connect(reply, &QNetworkReply::encrypted, connectTimer, connectionMade);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, headTimer, [connectTimer, headTimer] {
        connectTimer->stop();
        headTimer->stop();
    });
    connectTimer->start();

    co_await qCoro(reply).waitForFinished();
    connectTimer->stop();
    headTimer->stop();

    if (*timedOut) {
        throw ApiException(apiTexts::serverUnavailable);
    }
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = reply->error();
    if (!statusAttribute.isValid()) {
        failWithoutReply(error, reply->errorString());
    }
    const int status = statusAttribute.toInt();
    // With a head received, a network- or protocol-level error means the reply was cut off; an
    // error status alone is reported through the status below. Qt files a 407 status among the
    // network errors, but it is the server's answer like any other.
    const bool statusOnly = error == QNetworkReply::ProxyAuthenticationRequiredError && status == 407;
    const bool cutOff =
        !statusOnly && ((error > QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied) ||
                        error == QNetworkReply::ProtocolFailure);
    if (cutOff) {
        throw TransportError(("HTTP failure: " + reply->errorString()).toStdString());
    }

    const QByteArray bytes = reply->readAll();
    QJsonObject object;
    if (!bytes.isEmpty()) {
        const json::Parsed parsed = json::parse(bytes);
        if (!parsed.value) {
            throw ApiException(apiTexts::invalidResponse);
        }
        object = json::asObject(*parsed.value, "reply"_L1);
    }
    if (status >= 200 && status <= 299) {
        co_return object;
    }
    const std::optional<QString> serverText = json::optionalString(object, "error"_L1);
    throw ApiException(serverText.value_or(apiTexts::serverError), status);
}

QCoro::Task<QJsonObject> ApiService::login(QString username, QString password) const {
    QJsonObject body{{u"username"_s, username}, {u"password"_s, password}};
    co_return co_await _request("POST", u"/api/auth/login"_s, std::nullopt, std::move(body));
}

QCoro::Task<User> ApiService::me(QString token) const {
    const QJsonObject reply = co_await _request("GET", u"/api/me"_s, std::move(token), std::nullopt);
    co_return User::fromJson(json::requireObject(reply, "user"_L1));
}

QCoro::Task<QList<Contact>> ApiService::contacts(QString token) const {
    const QJsonObject reply = co_await _request("GET", u"/api/contacts"_s, std::move(token), std::nullopt);
    co_return contactsFromJson(json::requireArray(reply, "contacts"_L1));
}

QCoro::Task<QList<CallHistoryItem>> ApiService::history(QString token) const {
    const QJsonObject reply =
        co_await _request("GET", u"/api/calls/history"_s, std::move(token), std::nullopt);
    co_return historyFromJson(json::requireArray(reply, "calls"_L1));
}

QCoro::Task<QJsonArray> ApiService::iceServers(QString token) const {
    const QJsonObject reply = co_await _request("GET", u"/api/config/ice"_s, std::move(token), std::nullopt);
    const QJsonArray servers = json::requireArray(reply, "iceServers"_L1);
    for (const QJsonValue& server : servers) {
        (void)json::asObject(server, "iceServers entry"_L1);
    }
    co_return servers;
}

QCoro::Task<Contact> ApiService::addContact(QString token, QString phone) const {
    QJsonObject body{{u"phone"_s, phone}};
    const QJsonObject reply =
        co_await _request("POST", u"/api/contacts"_s, std::move(token), std::move(body));
    co_return Contact::fromJson(json::requireObject(reply, "contact"_L1));
}

QCoro::Task<> ApiService::logout(QString token) const {
    co_await _request("POST", u"/api/auth/logout"_s, std::move(token), std::nullopt);
}

QCoro::Task<QJsonObject> ApiService::latestUpdate() const {
    co_return co_await _request("GET", u"/api/updates/latest"_s, std::nullopt, std::nullopt);
}

} // namespace tolvane
