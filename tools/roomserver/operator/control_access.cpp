/*
 * Decides whether a request may use the operator's side. for_host() settles once whether a token
 * is needed; admits() then accepts either the token itself or a session value that open_session()
 * drew. Secrets are compared through constant_time_equal() with the offered text first, because
 * its running time follows the length of the first argument.
 */
#include "roomserver/operator/control_access.h"

#include <QByteArray>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QRandomGenerator>

namespace velanto::roomserver {

namespace {

constexpr int TOKEN_BYTES = 18;  // 144 bits, 24 characters of base64url

std::string fresh_token() {
    QByteArray bytes(TOKEN_BYTES, '\0');
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

// The value of one cookie in a Cookie header; empty when absent.
std::string cookie_value(const QByteArray& header, const char* name) {
    for (const QByteArray& part : header.split(';')) {
        const QByteArray pair = part.trimmed();
        const qsizetype eq = pair.indexOf('=');
        if (eq > 0 && pair.left(eq) == name) return pair.mid(eq + 1).toStdString();
    }
    return {};
}

}  // namespace

bool constant_time_equal(std::string_view a, std::string_view b) {
    // Walks the offered text whole whatever the lengths; only the final answer depends on them.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    // diff only gains bits, so a length mismatch or one differing byte cannot be undone later. An
    // empty b is handled apart, since i % 0 is undefined.
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ (b.empty() ? 0 : b[i % b.size()]));
    return diff == 0;
}

bool is_loopback_host(const std::string& host) {
    if (host == "localhost") return true;
    // Text that is no address gives a null QHostAddress; names are not looked up, so they count as
    // not loopback.
    const QHostAddress address(QString::fromStdString(host));
    return !address.isNull() && address.isLoopback();
}

ControlAccess ControlAccess::for_host(const std::string& host, std::optional<std::string> token) {
    if (token && !token->empty()) return ControlAccess(*token);
    return ControlAccess(is_loopback_host(host) ? std::string() : fresh_token());
}

bool ControlAccess::matches(std::string_view offered) const {
    return !required() || constant_time_equal(offered, token_);
}

bool ControlAccess::admits(const QHttpServerRequest& request) const {
    if (!required()) return true;
    const QByteArray authorization = request.value("Authorization");
    if (authorization.startsWith("Bearer ") &&
        matches(authorization.mid(7).trimmed().toStdString()))
        return true;
    const std::string cookie = cookie_value(request.value("Cookie"), COOKIE);
    bool known = false;
    // |= evaluates every comparison, so the time does not show which session matched.
    for (const auto& session : sessions_) known |= constant_time_equal(cookie, session);
    return !cookie.empty() && known;
}

std::string ControlAccess::open_session() {
    sessions_.push_back(fresh_token());
    // The new value is appended first, so the 65th session pushes out the oldest and back() is
    // still the new one.
    if (sessions_.size() > MAX_SESSIONS) sessions_.pop_front();
    return sessions_.back();
}

}  // namespace velanto::roomserver
