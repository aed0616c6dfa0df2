#include "agent/updater/signature/minisign.h"

#include <sodium.h>

#include <charconv>
#include <cstring>
#include <stdexcept>

#include "agent/text/text.h"

namespace velanto {

namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
constexpr std::string_view KEY_ALG = "Ed";
constexpr std::string_view LEGACY_ALG = "Ed";
constexpr std::string_view PREHASHED_ALG = "ED";
constexpr std::size_t SIGNATURE_BLOB_BYTES = 2 + 8 + 64;
constexpr std::size_t KEY_BLOB_BYTES = 2 + 8 + 32;

[[noreturn]] void malformed(const std::string& reason) {
    throw SignatureError(SignatureError::Kind::malformed, "更新清单的签名文件格式错误：" + reason);
}

[[noreturn]] void bad_key(const std::string& reason) {
    throw SignatureError(SignatureError::Kind::malformed, "发布方公钥格式错误：" + reason);
}

void ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw std::runtime_error("libsodium 初始化失败");
}

// Strict standard base64 with padding into exactly `expected` bytes; false for anything else.
bool decode_base64(std::string_view text, std::uint8_t* out, std::size_t expected) {
    ensure_sodium();
    if (text.empty() || text.size() != (expected + 2) / 3 * 4) return false;
    std::size_t written = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out, expected, text.data(), text.size(), nullptr, &written, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    return written == expected && end == text.data() + text.size();
}

// The text's lines, each without its "\n" and a "\r" before it; a final "\n" ends the last line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool printable_line(std::string_view line) {
    for (char c : line)
        if (c == '\0' || c == '\r') return false;
    return true;
}

}  // namespace

std::string key_id_text(const MinisignKeyId& id) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string text;
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        text += HEX[*it >> 4];
        text += HEX[*it & 0xF];
    }
    return text;
}

std::optional<std::int64_t> trusted_timestamp(std::string_view comment) {
    constexpr std::string_view TOKEN = "timestamp:";
    constexpr auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::optional<std::int64_t> found;
    for (std::size_t at = comment.find(TOKEN); at != std::string_view::npos;
         at = comment.find(TOKEN, at + 1)) {
        if (at > 0 && !blank(comment[at - 1])) continue;
        const std::size_t start = at + TOKEN.size();
        std::size_t stop = start;
        while (stop < comment.size() && !blank(comment[stop])) ++stop;
        const std::string_view digits = comment.substr(start, stop - start);
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // Two tokens leave the time in doubt; so do a sign, other characters or an overflow.
        if (found || digits.empty() || digits.front() == '-' || error != std::errc() ||
            end != digits.data() + digits.size())
            return std::nullopt;
        found = value;
    }
    return found;
}

MinisignPublicKey parse_minisign_public_key(std::string_view text) {
    std::vector<std::string_view> lines = split_lines(trim(text));
    std::string_view encoded;
    if (lines.size() == 1) {
        encoded = trim(lines[0]);
    } else if (lines.size() == 2) {
        if (!lines[0].starts_with("untrusted comment:")) bad_key("第一行应以 \"untrusted comment:\" 开头");
        encoded = trim(lines[1]);
    } else {
        bad_key("应为一行密钥，或注释行加密钥行");
    }
    std::array<std::uint8_t, KEY_BLOB_BYTES> blob{};
    if (!decode_base64(encoded, blob.data(), blob.size())) bad_key("不是 " + std::to_string(KEY_BLOB_BYTES) + " 字节的 base64 密钥");
    if (std::memcmp(blob.data(), KEY_ALG.data(), 2) != 0) bad_key("算法标识不是 Ed");
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), blob.data() + 2, key.key_id.size());
    std::memcpy(key.key.data(), blob.data() + 10, key.key.size());
    return key;
}

MinisignSignature parse_minisign_signature(std::string_view text) {
    if (text.size() > MAX_SIGNATURE_FILE_BYTES) malformed("文件过大");
    const std::vector<std::string_view> lines = split_lines(text);
    if (lines.size() != 4) malformed("应为 4 行，实际 " + std::to_string(lines.size()) + " 行");
    for (const auto line : lines)
        if (!printable_line(line)) malformed("含有不允许的控制字符");

    if (!lines[0].starts_with(UNTRUSTED_PREFIX))
        malformed("第 1 行应以 \"untrusted comment: \" 开头");
    if (lines[0].size() - UNTRUSTED_PREFIX.size() > MAX_UNTRUSTED_COMMENT_BYTES)
        malformed("不可信注释过长");

    std::array<std::uint8_t, SIGNATURE_BLOB_BYTES> blob{};
    if (!decode_base64(lines[1], blob.data(), blob.size()))
        malformed("第 2 行不是 " + std::to_string(SIGNATURE_BLOB_BYTES) + " 字节的 base64 签名");
    MinisignSignature sig;
    const std::string_view alg(reinterpret_cast<const char*>(blob.data()), 2);
    if (alg == LEGACY_ALG) malformed("不接受旧式签名（算法标识 Ed），请用 minisign 默认的预哈希签名");
    if (alg != PREHASHED_ALG) malformed("不支持的签名算法标识");
    std::memcpy(sig.key_id.data(), blob.data() + 2, sig.key_id.size());
    std::memcpy(sig.signature.data(), blob.data() + 10, sig.signature.size());

    if (!lines[2].starts_with(TRUSTED_PREFIX)) malformed("第 3 行应以 \"trusted comment: \" 开头");
    sig.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
    if (sig.trusted_comment.size() > MAX_TRUSTED_COMMENT_BYTES) malformed("可信注释过长");

    if (!decode_base64(lines[3], sig.global_signature.data(), sig.global_signature.size()))
        malformed("第 4 行不是 " + std::to_string(sig.global_signature.size()) + " 字节的 base64 全局签名");
    return sig;
}

VerifiedSignature verify_minisign(std::string_view message, std::string_view signature_text,
                                  const std::vector<MinisignPublicKey>& keys) {
    ensure_sodium();
    const MinisignSignature sig = parse_minisign_signature(signature_text);
    const MinisignPublicKey* key = nullptr;
    for (const auto& candidate : keys)
        if (candidate.key_id == sig.key_id) key = &candidate;
    if (!key)
        throw SignatureError(SignatureError::Kind::unknown_key,
                             "更新清单的签名密钥不是本程序发布方的密钥（密钥 ID " +
                                 key_id_text(sig.key_id) + "）");

    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(),
                                    key->key.data()) != 0)
        throw SignatureError(SignatureError::Kind::bad_signature,
                             "更新清单的发布方签名校验失败，清单可能被篡改");

    std::string global(sig.signature.begin(), sig.signature.end());
    global += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global.data()),
                                    global.size(), key->key.data()) != 0)
        throw SignatureError(SignatureError::Kind::bad_signature,
                             "更新清单签名的可信注释校验失败，签名文件可能被篡改");
    return {key_id_text(sig.key_id), sig.trusted_comment, trusted_timestamp(sig.trusted_comment)};
}

}  // namespace velanto
