#pragma once
// Releases as the room server publishes them: a package file and the manifest naming it, in
// the folder served under /update/.

#include <QByteArray>
#include <QCryptographicHash>

#include <filesystem>
#include <string>
#include <string_view>

#include "agent/json/json.h"
#include "support/files.h"

namespace velanto::fixture {

// The SHA-256 of `bytes` in lower-case hex, as a manifest states it.
inline std::string sha256_hex(std::string_view bytes) {
    return QCryptographicHash::hash(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
                                    QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// A manifest of `version` with one package, `name` holding `bytes`, for the platform `key`.
inline Json release_manifest(const std::string& version, const std::string& key,
                             const std::string& name, const std::string& bytes,
                             const std::string& notes) {
    Json manifest = {{"schema", 1}, {"version", version}, {"notes", notes}};
    manifest["assets"][key] = {{"asset", name}, {"sha256", sha256_hex(bytes)}, {"size", bytes.size()}};
    return manifest;
}

// Writes the package `name` and the manifest of release_manifest (indented by 2) into `dir`;
// returns the manifest.
inline Json publish_release(const std::filesystem::path& dir, const std::string& version,
                            const std::string& key, const std::string& name,
                            const std::string& bytes, const std::string& notes) {
    write_file(dir / name, bytes);
    Json manifest = release_manifest(version, key, name, bytes, notes);
    write_file(dir / "manifest.json", manifest.dump(2));
    return manifest;
}

}  // namespace velanto::fixture
