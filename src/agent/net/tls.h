#pragma once
// The TLS client context for every wss:// connection and https:// request: the system trust
// store (with host-name checks) plus a bundle of public roots shipped beside the program.

#include <QSslConfiguration>

#include <filesystem>
#include <optional>

namespace velanto {

// Where the bundle is looked for: "cacert.pem" beside the running program. Any thread.
std::filesystem::path default_ca_bundle_path();

// Tests only: default_ca_bundle_path() answers `path` until called again with std::nullopt.
void override_ca_bundle_path(std::optional<std::filesystem::path> path);

// Built anew for every connection; logs whether the bundle was added, absent or unreadable.
QSslConfiguration make_tls_config(
    const std::optional<std::filesystem::path>& bundle = default_ca_bundle_path());

}  // namespace velanto
