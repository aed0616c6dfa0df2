/*
 * Turns Qt's asynchronous request into a blocking call: a local event loop runs until the reply
 * finishes or the timer fires, and what has arrived by then is copied into a plain struct.
 */
#pragma once
// A plain HTTP client for the tests of the operator's API: one request through Qt's network
// access, waited for, with its status, headers and body.

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <map>
#include <string>

#include "agent/json/json.h"

namespace velanto::fixture {

struct HttpAnswer {
    int status = 0;  // 0: no answer
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case

    // A body that is not JSON gives a discarded value instead of an exception.
    Json json() const { return Json::parse(body, nullptr, false); }
    std::string header(const std::string& lower_name) const {
        const auto it = headers.find(lower_name);
        return it == headers.end() ? std::string() : it->second;
    }
};

inline HttpAnswer http(const std::string& method, const std::string& url,
                       const std::string& body = {},
                       const std::map<std::string, std::string>& headers = {}, int timeout_ms = 10000) {
    QNetworkAccessManager net;
    // A 3xx answer comes back as it is, so a caller can check its status and Location.
    net.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QNetworkRequest request(QUrl(QString::fromStdString(url)));
    // Set before the caller's headers, so that a Content-Type among them replaces it.
    if (!body.empty()) request.setRawHeader("Content-Type", "application/json");
    for (const auto& [name, value] : headers)
        request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    QNetworkReply* reply = net.sendCustomRequest(request, QByteArray::fromStdString(method),
                                                 QByteArray::fromStdString(body));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // With the loop as context, a timer still pending when the call returns is dropped with it.
    QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
    loop.exec();
    HttpAnswer answer;
    // Without a status line the attribute is invalid and toInt gives 0.
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll().toStdString();
    for (const auto& [name, value] : reply->rawHeaderPairs())
        answer.headers[name.toLower().toStdString()] = value.toStdString();
    reply->abort();
    delete reply;
    return answer;
}

}  // namespace velanto::fixture
