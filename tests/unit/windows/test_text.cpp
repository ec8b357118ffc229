// UTF-8 inside, UTF-16 at the API: the conversions agree with Windows' own, survive a trip
// through a real file name, and every entry point refuses a NUL with the same words.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/text.hpp"
#include "opener/open.hpp"
#include "os/relaunch.hpp"
#include "os/scheme_registration.hpp"

namespace {

std::u16string windows_utf16(const std::string& utf8) {
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                static_cast<int>(utf8.size()), nullptr, 0);
    std::u16string out(static_cast<size_t>(n), u'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                        reinterpret_cast<wchar_t*>(out.data()), n);
    return out;
}

std::string windows_utf8(const std::u16string& utf16) {
    auto* wide = reinterpret_cast<const wchar_t*>(utf16.data());
    int n = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(utf16.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(utf16.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

// Valid UTF-8 across every encoded length, including characters outside the BMP that need a
// surrogate pair.
const char* const kValid[] = {
    "",
    "quillmate://auth?code=abc&state=1",
    "C:\\Users\\J\xC3\xBCrgen\\Downloads\\Befund.pdf",   // 2-byte
    "\xE7\x8A\xAC\xE3\x81\xAE\xE8\xA8\xBA\xE5\xAF\x9F",  // 3-byte
    "paw \xF0\x9F\x90\xBE and \xF0\x9F\xA6\xB4",         // 4-byte: surrogate pairs
    "\xEF\xBF\xBF\xF4\x8F\xBF\xBF",                      // U+FFFF and U+10FFFF
};

TEST(Utf16, AgreesWithWindowsBothWays) {
    for (const char* text : kValid) {
        SCOPED_TRACE(text);
        auto ours = qm::utf8_to_utf16(text);
        ASSERT_TRUE(ours) << ours.error().message;
        EXPECT_EQ(*ours, windows_utf16(text));
        EXPECT_EQ(qm::utf16_to_utf8(*ours), windows_utf8(*ours));
        EXPECT_EQ(qm::utf16_to_utf8(*ours), text);
    }
}

TEST(Utf16, BrokenInputBecomesReplacementCharacters) {
    struct Case {
        std::u16string utf16;
        std::string utf8;
    };
    const Case cases[] = {
        {u"a\xD800z", "a\xEF\xBF\xBDz"},  // lone high surrogate
        {u"a\xDC00", "a\xEF\xBF\xBD"},    // lone low surrogate at the end
        {u"\xDC00\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qm::utf16_to_utf8(c.utf16), c.utf8);
    auto lossy = qm::utf8_to_utf16(
        "a\xFF"
        "b\xC3");
    ASSERT_TRUE(lossy);
    EXPECT_EQ(*lossy,
              u"a\xFFFD"
              u"b\xFFFD");
}

TEST(Utf16, AFileNameSurvivesTheTripThroughTheFileSystem) {
    const std::string name = "Befund \xC3\xA9t\xC3\xA9 \xF0\x9F\x90\xBE.txt";
    auto folder = std::filesystem::temp_directory_path() /
                  ("qm-utf16-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(folder);
    auto wide_name = qm::utf8_to_utf16(name);
    ASSERT_TRUE(wide_name);
    std::wstring path =
        folder.wstring() + L"\\" + reinterpret_cast<const wchar_t*>(wide_name->c_str());
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);

    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((folder.wstring() + L"\\*.txt").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    FindClose(search);
    EXPECT_EQ(qm::utf16_to_utf8(reinterpret_cast<const char16_t*>(found.cFileName)), name);
    std::filesystem::remove_all(folder);
}

TEST(Utf16, EveryWindowsEntryPointRefusesNulWithTheSameMessage) {
    using namespace std::string_literals;
    const std::string with_nul = "C:\\temp\\report\0.exe"s;
    struct Case {
        const char* what;
        qm::Result<void> result;
    };
    Case cases[] = {
        {"open a target", qm::opener::open(with_nul, std::nullopt)},
        {"open with a program", qm::opener::open("C:\\temp\\a.pdf", with_nul)},
        {"relaunch", qm::os::relaunch({"--flag", with_nul})},
        {"register a scheme",
         qm::os::register_url_scheme("quill\0mate"s, "app.quillmate.desktop", "C:\\q.exe")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.result);
        EXPECT_EQ(c.result.error().message, "strings passed to WinAPI cannot contain NULs");
    }
}

}  // namespace
