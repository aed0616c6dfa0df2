#include "agent/updater/fetch/http_client.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <memory>

#include "agent/json/json.h"
#include "agent/net/tls.h"
#include "agent/system/version.h"

namespace velanto::detail {

namespace {

// What Qt may hold for us between two reads; the rest waits in the socket.
constexpr qint64 READ_BUFFER_BYTES = 4 * HTTP_PIECE_BYTES;
// The body of an error status is dropped; a server that never ends one is cut off.
constexpr std::int64_t MAX_ERROR_BODY_BYTES = 1048576;

int timeout_ms(double timeout_s) {
    if (!(timeout_s > 0)) return 1;
    return static_cast<int>(std::min(timeout_s * 1000.0, 2.0e9));
}

QNetworkRequest make_request(const HttpRequest& request, const QUrl& url) {
    QNetworkRequest r(url);
    r.setTransferTimeout(timeout_ms(request.timeout_s));
    r.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                   QNetworkRequest::NoLessSafeRedirectPolicy);
    r.setMaximumRedirectsAllowed(MAX_REDIRECTS);
    r.setRawHeader("User-Agent", QByteArray("VelantoAgent/") + APP_VERSION);
    // The body as the server stores it: a digest and a Content-Length refer to those bytes.
    r.setRawHeader("Accept-Encoding", "identity");
    for (const auto& [name, value] : request.headers)
        r.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    if (request.url.starts_with("https://")) r.setSslConfiguration(make_tls_config());
    return r;
}

std::string status_text(const QNetworkReply& reply) {
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString reason = reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    return std::to_string(status) + (reason.isEmpty() ? "" : " " + reason.toStdString());
}

bool success_status(const QNetworkReply& reply) {
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return status >= 200 && status <= 299;
}

// The description of a request that ended with an error we did not cause.
std::string failure_text(const QNetworkReply& reply, const HttpRequest& request) {
    const std::string where = "（" + request.url + "）";
    switch (reply.error()) {
        case QNetworkReply::InsecureRedirectError:
            return "拒绝从 https:// 重定向到不加密的 http://" + where;
        case QNetworkReply::TooManyRedirectsError:
            return "重定向超过 " + std::to_string(MAX_REDIRECTS) + " 次" + where;
        case QNetworkReply::OperationCanceledError:  // Qt's transfer time-out aborts the reply
            return "网络请求超时：" + number_text(request.timeout_s) + " 秒内没有收到数据" + where;
        default:
            break;
    }
    if (reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() &&
        !success_status(reply))
        return "HTTP 状态 " + status_text(reply) + where;
    return "网络请求失败: " + reply.errorString().toStdString() + where;
}

// One request's state while the local loop runs.
class Transfer {
public:
    Transfer(const HttpRequest& request, const HttpSink& sink, QNetworkReply* reply)
        : request_(request), sink_(sink), reply_(reply), piece_(HTTP_PIECE_BYTES) {}

    // Slot of readyRead and the final drain: the body so far, piece by piece. The body of an
    // error status is read and dropped; finish() reports the status.
    void pull() {
        if (abandoned_) return;
        try {
            const bool wanted = begin();
            while (reply_->bytesAvailable() > 0) {
                const qint64 n = reply_->read(piece_.data(), HTTP_PIECE_BYTES);
                if (n <= 0) break;
                if (!wanted) {
                    if ((dropped_ += n) > MAX_ERROR_BODY_BYTES)
                        return abandon(
                            std::make_exception_ptr(HttpError(failure_text(*reply_, request_))));
                    continue;
                }
                received_ += n;
                if (sink_.on_data) sink_.on_data({piece_.data(), static_cast<std::size_t>(n)});
            }
        } catch (...) {
            abandon(std::current_exception());
        }
    }

    // The whole request's deadline has passed.
    void expire() {
        if (abandoned_) return;
        abandon(std::make_exception_ptr(HttpError(
            !request_.deadline_message.empty()
                ? request_.deadline_message
                : "网络请求超时：" + number_text(request_.deadline_s) + " 秒内未完成（" + request_.url + "）")));
    }

    // After the reply finished: rethrows what went wrong.
    void finish() {
        if (failure_) std::rethrow_exception(failure_);
        if (reply_->error() != QNetworkReply::NoError || !success_status(*reply_))
            throw HttpError(failure_text(*reply_, request_),
                            reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
        pull();  // what is left, or the start of an empty body
        if (failure_) std::rethrow_exception(failure_);
        // Qt does not always notice a connection that closed in the middle of the body.
        const QByteArray encoding = reply_->rawHeader("Content-Encoding").trimmed().toLower();
        const auto declared =
            parse_content_length(reply_->rawHeader("Content-Length").toStdString());
        if (declared && *declared >= 0 && (encoding.isEmpty() || encoding == "identity") &&
            received_ != *declared)
            throw HttpError("网络请求失败: 响应体不完整（收到 " + std::to_string(received_) +
                            " 字节，应为 " + std::to_string(*declared) + " 字节）（" +
                            request_.url + "）");
    }

private:
    // Whether the body goes to the sink: only that of a successful final response.
    bool begin() {
        if (started_) return true;
        if (!success_status(*reply_)) return false;
        started_ = true;
        std::optional<std::string> length;
        if (reply_->hasRawHeader("Content-Length"))
            length = reply_->rawHeader("Content-Length").toStdString();
        if (sink_.on_start) sink_.on_start(length);
        return true;
    }

    void abandon(std::exception_ptr failure) {
        failure_ = failure;
        abandoned_ = true;
        reply_->abort();
    }

    const HttpRequest& request_;
    const HttpSink& sink_;
    QNetworkReply* reply_;
    std::vector<char> piece_;
    std::int64_t received_ = 0;
    std::int64_t dropped_ = 0;
    bool started_ = false;
    bool abandoned_ = false;
    std::exception_ptr failure_;
};

}  // namespace

std::optional<std::int64_t> parse_content_length(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.starts_with('+') && !text.starts_with("+-")) text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

void http_get(const HttpRequest& request, const HttpSink& sink) {
    const QUrl url(QString::fromStdString(request.url));
    const QString scheme = url.scheme().toLower();
    // Qt's manager also opens file: and data: addresses; this client speaks HTTP only.
    if (!url.isValid() || (scheme != "http" && scheme != "https") || url.host().isEmpty())
        throw HttpError("不支持的网址: " + request.url);
    std::exception_ptr failure;
    {
        QNetworkAccessManager manager;
        QEventLoop loop;
        std::unique_ptr<QNetworkReply> reply(manager.get(make_request(request, url)));
        reply->setReadBufferSize(READ_BUFFER_BYTES);
        Transfer transfer(request, sink, reply.get());
        QObject::connect(reply.get(), &QNetworkReply::readyRead, &loop,
                         [&transfer] { transfer.pull(); });
        QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &loop, [&transfer] { transfer.expire(); });
        if (request.deadline_s > 0) deadline.start(timeout_ms(request.deadline_s));
        if (!reply->isFinished()) loop.exec();
        try {
            transfer.finish();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // The manager leaves deferred deletions behind; this thread may never run a loop again.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace velanto::detail
