// A manifest's signature file: the bytes through parse_minisign_signature and the signing time
// of its trusted comment, and through verify_minisign against a fixed message and key. Only SignatureError may come out, and a
// parsed signature's parts keep their bounds.
#include "agent/updater/signature/minisign.h"
#include "fuzz_support.h"

using namespace velanto;

namespace {

// The public key that signed the seed corpus's "good" files over MESSAGE.
const MinisignPublicKey& key() {
    static const MinisignPublicKey k =
        parse_minisign_public_key("RWR9yOwNq9ytqg5USFM4uzoIwBMZG6Gapi8KtcEj1cqDnLrDrZI0cHIh");
    return k;
}
constexpr std::string_view MESSAGE = "hello\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    try {
        const MinisignSignature sig = parse_minisign_signature(text);
        fuzz::require(sig.trusted_comment.size() <= MAX_TRUSTED_COMMENT_BYTES,
                      "the trusted comment is bounded");
        fuzz::require(text.size() <= MAX_SIGNATURE_FILE_BYTES, "the file is bounded");
        const auto signed_at = trusted_timestamp(sig.trusted_comment);
        fuzz::require(!signed_at || *signed_at >= 0, "a signing time is never negative");
    } catch (const SignatureError& e) {
        fuzz::require(e.kind() == SignatureError::Kind::malformed, "parsing only finds format faults");
        fuzz::require(*e.what() != '\0', "a refused file has a message");
    }
    try {
        const VerifiedSignature v = verify_minisign(MESSAGE, text, {key()});
        fuzz::require(v.key_id == key_id_text(key().key_id), "only our key verifies");
        fuzz::require(v.signed_at_s == trusted_timestamp(v.trusted_comment), "the time is the comment's");
    } catch (const SignatureError& e) {
        fuzz::require(*e.what() != '\0', "a refusal has a message");
    }
    return 0;
}
