/*
 * Tests the two layers an update signature passes through: strict Base64 decoding, and minisign
 * verification of the text inside. The fixture makes two key pairs and one signed package, and the
 * tests then alter one part at a time and compare the exact message. Signatures and keys reach the
 * verifier as Base64 of the whole minisign file, so an edited file is encoded again before use.
 * The last test moves from bytes in memory to a package on disk.
 */
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "tests/unit/updater/support.hpp"
#include "updater/minisign.hpp"

namespace {
using namespace qm::updater;
using qm::base64_decode;
using qm::test::base64_encode;

// Beyond bad characters, the decoder refuses spare bits that are not zero. In "QR==" the two
// symbols carry 12 bits for one byte; R is 17, or 010001, and its last four bits should be 0000.
// "QUJ=" fails likewise, as J is 9, or 001001, with two spare bits. One symbol left over after
// groups of four is a length error, since 6 bits cannot fill a byte. A trailing newline is not
// trimmed.
TEST(Base64, DecodesStrictlyWithExactMessages) {
    struct Case {
        const char* in;
        const char* out;    // decoded text, or nullptr
        const char* error;  // message, or nullptr
    } cases[] = {
        {"", "", nullptr},
        {"QQ==", "A", nullptr},
        {"QUI=", "AB", nullptr},
        {"QUJD", "ABC", nullptr},
        {"Q", nullptr, "Invalid input length: 1"},
        {"QUJDR", nullptr, "Invalid input length: 5"},
        {"QQ", nullptr, "Invalid padding"},
        {"QQ===", nullptr, "Invalid padding"},
        {"QUJD=", nullptr, "Invalid padding"},
        {"QR==", nullptr, "Invalid last symbol 82, offset 1."},
        {"QUJ=", nullptr, "Invalid last symbol 74, offset 2."},
        {"Q Q=", nullptr, "Invalid symbol 32, offset 1."},
        {"QQ=A", nullptr, "Invalid symbol 65, offset 3."},
        {"QUJD\n", nullptr, "Invalid symbol 10, offset 4."},
        {"QU-D", nullptr, "Invalid symbol 45, offset 2."},
    };
    for (const auto& c : cases) {
        auto decoded = base64_decode(c.in);
        // A row with decoded text expects success, even when that text is empty; a null pointer
        // there means the error message is the expected result.
        if (c.out != nullptr) {
            ASSERT_TRUE(decoded) << c.in << ": " << decoded.error().message;
            EXPECT_EQ(*decoded, c.out);
        } else {
            ASSERT_FALSE(decoded) << c.in;
            EXPECT_EQ(decoded.error().message, c.error) << c.in;
        }
    }
}

// Keys and signatures made by Debian's minisign.
class MinisignVerify : public ::testing::Test {
protected:
    // The second key exists to test a signature checked against the wrong key. The package is
    // written to disk before signing because sign_file reads it from there.
    static void SetUpTestSuite() {
        s_dir = new qm::test::TempDir();
        s_key = new qm::test::MinisignKey(*s_dir / "a");
        s_other = new qm::test::MinisignKey(*s_dir / "b");
        s_package = "MZ installer bytes\n";
        for (int i = 0; i < 2000; ++i)
            s_package += static_cast<char>(i * 7);
        qm::test::write_file(*s_dir / "package", s_package);
        s_prehashed = s_key->sign_file(*s_dir / "package");
        // The flag asks for the legacy form, which signs the package itself; the default form
        // signs a hash of it.
        s_legacy = s_key->sign_file(*s_dir / "package", true);
    }
    static void TearDownTestSuite() {
        delete s_key;
        delete s_other;
        delete s_dir;
    }

    // Success becomes an empty string, so accepted and refused input can be tested with the same
    // comparison.
    static std::string verify_error(std::string_view package, std::string_view signature_text,
                                    std::string_view pubkey_text) {
        // The span borrows the package's bytes without copying them, and they outlive the call.
        auto bytes =
            std::span(reinterpret_cast<const unsigned char*>(package.data()), package.size());
        auto result = verify_signature(bytes, signature_text, pubkey_text);
        return result ? "" : result.error().message;
    }

    static std::string replace_line(std::string file, size_t line, const std::string& text) {
        size_t start = 0;
        for (size_t i = 0; i < line; ++i)
            start = file.find('\n', start) + 1;
        size_t end = file.find('\n', start);
        return file.replace(start, end - start, text);
    }

    static inline qm::test::TempDir* s_dir;
    static inline qm::test::MinisignKey* s_key;
    static inline qm::test::MinisignKey* s_other;
    static inline std::string s_package;
    static inline std::string s_prehashed;
    static inline std::string s_legacy;
};

// The prehashed and the legacy signature are both accepted, and so are files whose lines end in CR
// LF, as happens when they pass through Windows tools.
TEST_F(MinisignVerify, AcceptsWhatMinisignAcceptsInBothForms) {
    for (const auto* file : {&s_prehashed, &s_legacy}) {
        EXPECT_EQ(verify_error(s_package, base64_encode(*file), s_key->pubkey_text()), "");
        // Cross-check every accepted package with the reference tool.
        qm::test::write_file(*s_dir / "check.minisig", *file);
        EXPECT_TRUE(qm::test::succeeds("minisign -Vm " + (*s_dir / "package").string() + " -x " +
                                       (*s_dir / "check.minisig").string() + " -p " +
                                       s_key->pub_path().string()));
    }
    // Line ends CR LF verify like LF.
    std::string crlf;
    for (char c : s_prehashed)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(verify_error(s_package, base64_encode(crlf), s_key->pubkey_text()), "");
    // The key file gets the same change of line ends, and is then encoded by hand in the way
    // pubkey_text does for the original.
    std::string key_crlf;
    for (char c : qm::test::read_file(s_key->pub_path())) {
        key_crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    EXPECT_EQ(verify_error(s_package, base64_encode(s_prehashed), base64_encode(key_crlf)), "");
}

TEST_F(MinisignVerify, RefusesTamperingWithExactTexts) {
    const std::string key = s_key->pubkey_text();
    const std::string sig = base64_encode(s_prehashed);
    std::string changed = s_package;
    // Flipping a single bit is enough to break both signature forms.
    changed[100] ^= 1;
    EXPECT_EQ(verify_error(changed, sig, key), "The signature verification failed");
    EXPECT_EQ(verify_error(changed, base64_encode(s_legacy), key),
              "The signature verification failed");
    // Package and signature are intact here. The key id stored in both files differs, which gives
    // a clearer message than a failed verification.
    EXPECT_EQ(verify_error(s_package, sig, s_other->pubkey_text()),
              "The signature was created with a different key than the one provided");
    // The trusted comment is covered by the second signature in the file, so editing it fails even
    // though the package still matches the first.
    EXPECT_EQ(
        verify_error(s_package,
                     base64_encode(replace_line(s_prehashed, 2, "trusted comment: edited")), key),
        "The signature verification failed");
    // The raw file instead of its Base64: the first space is a bad symbol.
    EXPECT_EQ(verify_error(s_package, s_prehashed, key), "Invalid symbol 32, offset 9.");
    // The space after the three letters of "not" is the first bad symbol, at offset 3.
    EXPECT_EQ(verify_error(s_package, sig, "not base64"), "Invalid symbol 32, offset 3.");
}

// Damage to the file's form is reported apart from a signature that does not match: wrong lengths
// and prefixes are invalid encoding, an unknown algorithm has its own text.
TEST_F(MinisignVerify, RefusesMalformedFilesWithExactTexts) {
    const std::string key = s_key->pubkey_text();
    const std::string invalid = "Invalid encoding in minisign data";
    const std::string unsupported =
        "This signature algorithm is not supported by this implementation";
    // Signature line 2 is Base64 of algorithm, key id and signature.
    std::string sig_line = s_prehashed.substr(s_prehashed.find('\n') + 1);
    sig_line = sig_line.substr(0, sig_line.find('\n'));
    // The decoded line holds 2 bytes of algorithm, 8 of key id and 64 of signature, 74 in total.
    // The first case below keeps 73 and is thus one byte short.
    std::string raw = base64_decode(sig_line).value();
    std::string other_algorithm = raw;
    // The length stays right, so the algorithm is the one thing left to object to.
    other_algorithm[1] = 'X';

    // A bare "trusted comment:" fails because the prefix includes a space after the colon. The
    // second signature must be 64 bytes, so 63 are refused. The row with rfind starts its search
    // before the final newline and so cuts off the fourth line.
    struct Case {
        std::string signature_file;
        std::string message;
    } cases[] = {
        {replace_line(s_prehashed, 1, base64_encode(raw.substr(0, 73))), invalid},
        {replace_line(s_prehashed, 1, "%%%"), invalid},
        {replace_line(s_prehashed, 2, "trusted comment:"), invalid},
        {replace_line(s_prehashed, 2, "untrusted comment: x"), invalid},
        {replace_line(s_prehashed, 3, base64_encode(std::string(63, 'x'))), invalid},
        {s_prehashed.substr(0, s_prehashed.rfind('\n', s_prehashed.size() - 2) + 1), invalid},
        {replace_line(s_prehashed, 1, base64_encode(other_algorithm)), unsupported},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verify_error(s_package, base64_encode(c.signature_file), key), c.message)
            << c.signature_file;
    }

    // The key file: line 2 is 42 bytes starting "Ed".
    std::string key_file = qm::test::read_file(s_key->pub_path());
    std::string key_raw = base64_decode(replace_line(key_file, 0, "").substr(1, 56)).value();
    std::string key_other = key_raw;
    key_other[0] = 'X';
    EXPECT_EQ(verify_error(s_package, base64_encode(s_prehashed),
                           base64_encode(replace_line(key_file, 1, base64_encode(key_other)))),
              unsupported);
    // One byte more makes 43, and a key of the wrong length is an encoding error, not an
    // unsupported algorithm.
    EXPECT_EQ(verify_error(s_package, base64_encode(s_prehashed),
                           base64_encode(replace_line(key_file, 1, base64_encode(key_raw + "x")))),
              invalid);
    EXPECT_EQ(verify_error(s_package, base64_encode(s_prehashed), base64_encode("one line")),
              invalid);

    // Base64 that decodes to bytes that are not text.
    const std::string not_text = base64_encode("\xff\xfe\xfd");
    // The Base64 itself is valid here, so the decoder passes it and the complaint concerns the
    // text inside. The message must start with these words and quote the signature as it was
    // given.
    EXPECT_EQ(verify_error(s_package, not_text, key)
                  .rfind("The signature " + not_text +
                             " could not be decoded, please check "
                             "if it is a valid base64 string.",
                         0),
              0u);
    EXPECT_NE(verify_error(s_package, not_text, key).find(".sig"), std::string::npos);
}

TEST_F(MinisignVerify, PackagesOnDiskAreReadBackThroughTheirOwnHandle) {
    // Over a megabyte, so that it is read back in several blocks.
    std::string big;
    // 3 << 19 is 1572864 bytes, one and a half megabytes. The shifted term changes the pattern
    // every 512 bytes, so neighbouring stretches differ.
    for (int i = 0; i < (3 << 19); ++i)
        big += static_cast<char>(i * 31 + (i >> 9));
    for (bool legacy : {false, true}) {
        // Writes the bytes to a package file, which the verifier then reads back instead of using
        // the copy in memory.
        auto file = PackageFile::from_bytes(s_dir->path(), "Quillmate", "2.4.0", big).value();
        auto sig = s_key->signature_text(big, legacy);
        auto ok = verify_signature(file, sig, s_key->pubkey_text());
        EXPECT_TRUE(ok) << (ok ? "" : ok.error().message);
    }
    // What is checked is what the file holds when it is read back, not what arrived: a file
    // changed on disk after it was received fails.
    auto file = PackageFile::create(s_dir->path(), "Quillmate", "2.4.0").value();
    ASSERT_TRUE(
        file.append(std::span(reinterpret_cast<const unsigned char*>(big.data()), big.size())));
    ASSERT_TRUE(file.finish());
    // The length stays the same and just the last byte changes, so a check of the size alone, or
    // one that stopped before the final block, would miss it.
    qm::test::write_file(file.path(), big.substr(0, big.size() - 1) + "!");
    EXPECT_EQ(
        verify_signature(file, s_key->signature_text(big), s_key->pubkey_text()).error().message,
        "The signature verification failed");
}

}  // namespace
