// Publisher signatures over manifests: keys and signatures made by the real minisign command,
// then verified, and every way a signature file can be wrong refused with its reason.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QTemporaryDir>

#include <chrono>
#include <cstdlib>
#include <functional>

#include "agent/updater/signature/minisign.h"
#include "support/files.h"
#include "support/minisign_tool.h"

using namespace velanto;
using fixture::read_text;

namespace {

// Each test gets its own temporary directory with two fresh key pairs and one manifest. `ours_`
// stands for the publisher's key and `other_` for a stranger's, so a test can tell an unknown key
// from a damaged signature.
class Minisign : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        dir_ = tmp_.path().toStdString();
        ASSERT_EQ(fixture::make_minisign_keys(dir_, "ours", ours_), "");
        ASSERT_EQ(fixture::make_minisign_keys(dir_, "other", other_), "");
        message_ = "{\"schema\": 1, \"version\": \"9.9.9\"}\n";
        // Binary mode keeps the bytes on disk equal to `message_`: the tool signs the file, while
        // verify_minisign is given the string. The temporary stream closes at the end of this
        // statement, so the text is on disk before sign() runs.
        std::ofstream(dir_ / "manifest.json", std::ios::binary) << message_;
    }

    // Signs manifest.json and returns the signature file's text. Calls of the same form share one
    // output path, so callers keep the returned text and not the path. With an empty `comment` the
    // tool writes its own trusted comment, which carries the signing time.
    std::string sign(bool legacy, const fixture::MinisignKeys& keys,
                     const std::string& comment = {}) {
        const auto sig = dir_ / (legacy ? "legacy.minisig" : "hashed.minisig");
        // EXPECT and not ASSERT, because a fatal gtest check can only be used in a function that
        // returns void.
        EXPECT_EQ(fixture::minisign_sign(keys, dir_ / "manifest.json", legacy, comment, sig), "");
        return read_text(sig);
    }

    QTemporaryDir tmp_;
    std::filesystem::path dir_;
    fixture::MinisignKeys ours_, other_;
    std::string message_;
};

// Splits at '\n' without keeping it. A final line end adds no empty entry: "a\nb\n" gives {"a",
// "b"}, while an empty line in the middle is kept.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        // On a last line without '\n', `end` is npos and the length is far too large; substr cuts
        // it to what is left.
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// Ends every line with '\n', the last one too, so joined(lines_of(s)) gives back `s` whenever `s`
// ends with a line end.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return text;
}

// The second line's bytes, changed by `edit` and encoded again.
std::string with_blob(const std::string& sig, const std::function<void(QByteArray&)>& edit) {
    auto lines = lines_of(sig);
    // The decoded 74 bytes are a two-byte algorithm id, the eight-byte key id and the 64-byte
    // signature, which is why the edits below address b[1] and b[2] to b[9].
    QByteArray blob = QByteArray::fromBase64(QByteArray::fromStdString(lines[1]));
    edit(blob);
    lines[1] = blob.toBase64().toStdString();
    return joined(lines);
}

}  // namespace

TEST_F(Minisign, VerifiesPrehashedSignaturesMadeByTheToolAndReadsTheSigningTime) {
    const std::string sig = sign(false, ours_, "release 9.9.9");
    // Our key stands second in the list, so the check passes only if the key is looked up by its
    // id and not simply taken from the front.
    const VerifiedSignature v = verify_minisign(message_, sig, {other_.key, ours_.key});
    EXPECT_EQ(v.trusted_comment, "release 9.9.9");
    // The comment given to the tool has no timestamp token, and the signature is still accepted:
    // the time is optional.
    EXPECT_FALSE(v.signed_at_s.has_value());
    // The key id as the tool prints it in the public key's comment line (it drops leading
    // zeros there).
    const std::string printed = v.key_id.substr(v.key_id.find_first_not_of('0'));
    EXPECT_NE(ours_.pub_file_text.find("minisign public key " + printed), std::string::npos)
        << ours_.pub_file_text;
    // The tool's own trusted comment carries the signing time.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    const VerifiedSignature dated = verify_minisign(message_, sign(false, ours_), {ours_.key});
    ASSERT_TRUE(dated.signed_at_s.has_value()) << dated.trusted_comment;
    // `before` is read ahead of the tool's run, so the difference is the time that signing took;
    // five seconds leave room for a slow start.
    EXPECT_LE(std::abs(*dated.signed_at_s - before), 5) << dated.trusted_comment;
    // Line ends written on Windows change nothing.
    std::string crlf;
    // The last line gets "\r\n" as well, so all four lines end in '\r' once split at '\n'.
    for (const auto& l : lines_of(sign(false, ours_))) crlf += l + "\r\n";
    EXPECT_NO_THROW(verify_minisign(message_, crlf, {ours_.key}));
}

// Each case changes a valid input in one respect and names both the error kind and a piece of the
// message. Checking the kind alone would let a case pass when it was refused for another reason.
TEST_F(Minisign, RefusesEverySignatureThatIsNotExactlyOurs) {
    using Kind = SignatureError::Kind;
    const std::string good = sign(false, ours_);
    const std::string legacy = sign(true, ours_);
    auto lines = lines_of(good);
    std::string changed_message = message_;
    // Index 12 is the comma after the schema number, so the text becomes {"schema": 12
    // "version"... at the same length. Only the bytes count here, as the message is not parsed as
    // JSON.
    changed_message[12] = '2';

    struct Case {
        const char* name;
        std::string message;
        std::string sig;
        Kind kind;
        // Text the error must contain. An empty string is found in any message, so those cases
        // check the kind alone.
        std::string in_text;
    };
    auto replace_line = [&](int n, const std::string& line) {
        auto l = lines;
        l[n] = line;
        return joined(l);
    };
    const std::vector<Case> cases = {
        {"one changed byte", changed_message, good, Kind::bad_signature, "校验失败"},
        // The legacy form is refused whatever it signs: the form is not covered by the signature.
        {"legacy, as the tool makes it", message_, legacy, Kind::malformed, "旧式签名"},
        {"another key", message_, sign(false, other_), Kind::unknown_key,
         key_id_text(other_.key.key_id)},
        {"altered trusted comment", message_,
         replace_line(2, lines[2] + "\tfile:other.json"), Kind::bad_signature, "可信注释"},
        {"our key id on another key's signature", message_,
         with_blob(sign(false, other_),
                   [&](QByteArray& b) {
                       // Bytes 2 to 9 are the key id. With our id in place the key lookup
                       // succeeds, and the refusal has to come from checking the signature itself.
                       for (int i = 0; i < 8; ++i) b[2 + i] = char(ours_.key.key_id[i]);
                   }),
         Kind::bad_signature, "校验失败"},
        {"legacy id on a pre-hashed signature", message_,
         with_blob(good, [](QByteArray& b) { b[1] = 'd'; }), Kind::malformed, "旧式签名"},
        {"unknown algorithm", message_, with_blob(good, [](QByteArray& b) { b[1] = 'X'; }),
         Kind::malformed, "算法"},
        {"signature blob too short", message_, with_blob(good, [](QByteArray& b) { b.chop(3); }),
         Kind::malformed, "第 2 行不是 74 字节的 base64 签名"},
        {"signature blob too long", message_,
         with_blob(good, [](QByteArray& b) { b.append("xyz"); }), Kind::malformed, "第 2 行"},
        {"bad base64", message_, replace_line(1, "*" + lines[1].substr(1)), Kind::malformed,
         "第 2 行"},
        {"global signature not base64", message_, replace_line(3, lines[3] + "A"),
         Kind::malformed, "第 4 行不是 64 字节的 base64 全局签名"},
        {"no untrusted comment prefix", message_, replace_line(0, "comment: x"), Kind::malformed,
         "第 1 行"},
        {"no trusted comment prefix", message_, replace_line(2, "trusted: x"), Kind::malformed,
         "第 3 行"},
        {"missing last line", message_, joined({lines[0], lines[1], lines[2]}), Kind::malformed,
         "4 行"},
        {"extra line", message_, good + "\n", Kind::malformed, "4 行"},
        {"truncated", message_, good.substr(0, good.size() / 2), Kind::malformed, ""},
        {"empty", message_, "", Kind::malformed, "4 行"},
        {"garbage", message_, "\x89PNG\r\n\x1a\n\0\0\0\rIHDR", Kind::malformed, ""},
        {"oversized", message_,
         replace_line(0, "untrusted comment: " + std::string(MAX_SIGNATURE_FILE_BYTES, 'x')),
         Kind::malformed, "过大"},
        {"trusted comment too long", message_,
         replace_line(2, "trusted comment: " + std::string(MAX_TRUSTED_COMMENT_BYTES + 1, 'x')),
         Kind::malformed, "过长"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // Only our key is offered. An exception of another type is not caught below and fails
            // the test.
            verify_minisign(c.message, c.sig, {ours_.key});
            ADD_FAILURE() << "accepted";
        } catch (const SignatureError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.in_text), std::string::npos) << e.what();
        }
    }
    // No keys at all: every signature is by a key that is not ours.
    EXPECT_THROW(verify_minisign(message_, good, {}), SignatureError);
}

// The key is accepted as the tool's two-line file or as the bare base64 line, with white space
// around it ignored.
TEST_F(Minisign, ReadsPublicKeysAsFileOrBareTextAndRefusesOthers) {
    EXPECT_EQ(parse_minisign_public_key(ours_.pub_file_text).key, ours_.key.key);
    const MinisignPublicKey bare = parse_minisign_public_key("  " + ours_.pub_base64 + "\n");
    EXPECT_EQ(bare.key_id, ours_.key.key_id);
    EXPECT_EQ(bare.key, ours_.key.key);

    QByteArray blob = QByteArray::fromBase64(QByteArray::fromStdString(ours_.pub_base64));
    QByteArray wrong_alg = blob;
    // A minisign public key carries the id "Ed"; "ED" marks a pre-hashed signature, so a key blob
    // that has it must be refused.
    wrong_alg[1] = 'D';
    // Dropping four base64 characters removes three whole bytes: the text still decodes, but to 39
    // bytes instead of 42. The last two texts have a first line that is no minisign comment and a
    // line too many.
    for (const std::string& text :
         {std::string(), std::string("not base64 at all"), ours_.pub_base64.substr(4),
          wrong_alg.toBase64().toStdString(), "comment\n" + ours_.pub_base64,
          ours_.pub_file_text + "extra line\n"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parse_minisign_public_key(text), SignatureError);
    }
}

// The token may stand anywhere in the comment, set off by a tab or a space, and its value must be
// plain digits that fit 64 bits. Two tokens give no time at all, as neither can be preferred.
TEST(TrustedTimestamp, ReadsOnlyOneWholeTokenAsMinisignWritesIt) {
    const struct {
        const char* comment;
        std::optional<std::int64_t> seconds;
    } cases[] = {
        {"timestamp:1700000000\tfile:manifest.json\thashed", 1700000000},
        {"timestamp:1700000000 velanto-agent 1.2.0", 1700000000},
        {"velanto-agent 1.2.0\ttimestamp:5", 5},
        {"timestamp:0", 0},
        {"velanto-agent 1.2.0", std::nullopt},
        {"timestamp:", std::nullopt},
        {"timestamp:-5", std::nullopt},
        {"timestamp:+5", std::nullopt},
        {"timestamp:12x", std::nullopt},
        {"timestamp:99999999999999999999", std::nullopt},  // past 64 bits
        {"xtimestamp:5", std::nullopt},                     // not a token of its own
        {"timestamp:5 timestamp:6", std::nullopt},          // which one?
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        // Comparing optionals keeps "timestamp:0", which is a time, apart from a comment without
        // one.
        EXPECT_EQ(trusted_timestamp(c.comment), c.seconds);
    }
}
