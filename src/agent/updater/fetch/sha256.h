#pragma once
// A package's SHA-256 travels in one form from the manifest to the installer's check: 64
// lower-case hex digits in a std::string, as the manifest writes it (validate_manifest refuses
// any other). Every digest the updater computes is written here in that form, so that each
// check compares text with text of the same shape.

#include <QCryptographicHash>

#include <string>
#include <string_view>

namespace velanto {

class Sha256 {
public:
    Sha256();
    void add(std::string_view bytes);
    // The digest of the bytes added so far.
    std::string hex() const;

private:
    QCryptographicHash hash_;
};

}  // namespace velanto
