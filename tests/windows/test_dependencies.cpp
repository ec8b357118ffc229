// The static Windows builds of the libraries the updater and the asset table use, exercised
// under the conditions the program meets on a user's machine: a non-ASCII temporary path,
// TLS through the system, a tampered signature.
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <vector>

TEST(WindowsDependencies, CurlUsesSchannelWithProxiesAndTheSystemStore) {
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    ASSERT_NE(info->ssl_version, nullptr);
    EXPECT_NE(std::string(info->ssl_version).find("Schannel"), std::string::npos)
        << info->ssl_version;
    EXPECT_TRUE(info->features & CURL_VERSION_SSL);
    EXPECT_TRUE(info->features & CURL_VERSION_SSPI);
    bool https = false;
    for (const char* const* p = info->protocols; *p; ++p)
        https = https || std::string(*p) == "https";
    EXPECT_TRUE(https);

    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA)), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_PROXY, "http://127.0.0.1:3128"), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_PROXYAUTH, long(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM)),
              CURLE_OK);
    curl_easy_cleanup(curl);
    curl_global_cleanup();
}

TEST(WindowsDependencies, SodiumRejectsATamperedSignature) {
    ASSERT_GE(sodium_init(), 0);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    std::string message = "installer bytes";
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), nullptr, 0);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, hash, sizeof hash, sk);
    EXPECT_EQ(crypto_sign_verify_detached(sig, hash, sizeof hash, pk), 0);
    hash[0] ^= 1;
    EXPECT_NE(crypto_sign_verify_detached(sig, hash, sizeof hash, pk), 0);
}

TEST(WindowsDependencies, BrotliRoundTrip) {
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += "<p>Quillmate loader page " + std::to_string(i) + "</p>\n";
    std::vector<uint8_t> packed(BrotliEncoderMaxCompressedSize(text.size()));
    size_t packed_size = packed.size();
    ASSERT_TRUE(BrotliEncoderCompress(
        BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
        reinterpret_cast<const uint8_t*>(text.data()), &packed_size, packed.data()));
    EXPECT_LT(packed_size, text.size());
    std::string unpacked(text.size(), '\0');
    size_t unpacked_size = unpacked.size();
    ASSERT_EQ(BrotliDecoderDecompress(packed_size, packed.data(), &unpacked_size,
                                      reinterpret_cast<uint8_t*>(unpacked.data())),
              BROTLI_DECODER_RESULT_SUCCESS);
    EXPECT_EQ(unpacked, text);
}

TEST(WindowsDependencies, ZipWritesAndReadsAnArchiveUnderANonAsciiName) {
    // UTF-8, as the updater passes paths inside the program; user folders often carry accents.
    const std::string path =
        "p\xC3\xA4"
        "ckchen-\xE6\x9B\xB4\xE6\x96\xB0.zip";
    const std::string body = "MZ pretend installer";
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr) << error;
    zip_source_t* source = zip_source_buffer(archive, body.data(), body.size(), 0);
    ASSERT_GE(zip_file_add(archive, "Quillmate_2.3.6_x64-setup.exe", source, ZIP_FL_ENC_UTF_8), 0);
    ASSERT_EQ(zip_close(archive), 0);

    archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    ASSERT_NE(archive, nullptr) << error;
    ASSERT_EQ(zip_get_num_entries(archive, 0), 1);
    zip_file_t* file = zip_fopen_index(archive, 0, 0);
    ASSERT_NE(file, nullptr);
    std::string read(body.size() + 8, '\0');
    zip_int64_t n = zip_fread(file, read.data(), read.size());
    zip_fclose(file);
    zip_close(archive);
    EXPECT_EQ(read.substr(0, n < 0 ? 0 : size_t(n)), body);
    // Only a file created through the wide-character API carries the name that Windows shows
    // the user; a narrow-API build would leave a mangled name behind.
    const std::filesystem::path wide(std::u8string(path.begin(), path.end()));
    EXPECT_TRUE(std::filesystem::exists(wide));
    std::filesystem::remove(wide);
}
