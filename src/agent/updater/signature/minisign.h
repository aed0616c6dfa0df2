#pragma once
// Detached signatures in minisign's format over an update manifest's exact bytes: Ed25519 over
// their BLAKE2b-512 digest ("ED", what minisign writes by default), plus a global signature over
// the signature and the trusted comment. The legacy form ("Ed", over the bytes themselves) is
// refused: the form is not covered by the signature, so a pre-hashed signature relabelled as
// legacy would verify over the 64-byte digest as if that were the message. The signature file is
// read here by hand (four lines); libsodium does the cryptography. Pure functions; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/updater/update_error.h"

namespace velanto {

// Upper bounds of a signature file's parts, as minisign itself writes them at most.
inline constexpr std::size_t MAX_UNTRUSTED_COMMENT_BYTES = 1024;
inline constexpr std::size_t MAX_TRUSTED_COMMENT_BYTES = 8192;
// A signature file longer than this is refused before it is read.
inline constexpr std::size_t MAX_SIGNATURE_FILE_BYTES = 16384;

using MinisignKeyId = std::array<std::uint8_t, 8>;

// A refused signature or key; what() is the Chinese sentence the user sees.
class SignatureError : public UpdateError {
public:
    enum class Kind {
        malformed,     // the signature file or the key text is not in the format
        unknown_key,   // signed by a key that is not one of ours
        bad_signature  // the signature or the global signature over the trusted comment fails
    };
    SignatureError(Kind kind, const std::string& message) : UpdateError(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

struct MinisignPublicKey {
    MinisignKeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    MinisignKeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// What a verified signature tells.
struct VerifiedSignature {
    std::string key_id;  // as minisign prints it: 16 upper-case hex digits
    std::string trusted_comment;
    // The signing time from the trusted comment's "timestamp:" (trusted_timestamp), if any.
    std::optional<std::int64_t> signed_at_s;
};

// The key id as minisign prints it (its bytes as a little-endian number in upper-case hex).
std::string key_id_text(const MinisignKeyId& id);

// A public key file's text (an "untrusted comment:" line, then the key) or the bare base64 key
// text; blanks and line ends around it are ignored. Throws SignatureError (malformed).
MinisignPublicKey parse_minisign_public_key(std::string_view text);

// The seconds since the epoch of the trusted comment's "timestamp:<digits>" token, as minisign
// writes it at the start of its default comment (the token may also follow a blank or a tab);
// absent without such a token, with more than one, or with a number past 64 bits.
std::optional<std::int64_t> trusted_timestamp(std::string_view trusted_comment);

// Exactly four lines, each ended by "\n" (a "\r" before it is allowed), the last one's optional.
// Throws SignatureError (malformed) naming what is wrong.
MinisignSignature parse_minisign_signature(std::string_view text);

// Verifies `message` against the signature file's text with whichever of `keys` has the
// signature's key id. Throws SignatureError: malformed, unknown_key (naming the key id) or
// bad_signature.
VerifiedSignature verify_minisign(std::string_view message, std::string_view signature_text,
                                  const std::vector<MinisignPublicKey>& keys);

}  // namespace velanto
