/*
 * Successive calls to add hash as one run of bytes, so a file can be hashed in pieces.
 */
#include "agent/updater/fetch/sha256.h"

#include <QByteArrayView>

namespace velanto {

Sha256::Sha256() : hash_(QCryptographicHash::Sha256) {}

void Sha256::add(std::string_view bytes) {
    hash_.addData(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

std::string Sha256::hex() const { return hash_.result().toHex().toStdString(); }

}  // namespace velanto
