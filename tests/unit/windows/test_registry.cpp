// The URL-scheme entries as Windows itself reads them back from HKEY_CURRENT_USER.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "os/scheme_registration.hpp"

namespace {

constexpr const char* kBase = "Software\\Classes\\quillmate";

struct Entry {
    std::string key;
    std::string name;  // empty: the default value
    std::string data;
};

// What a REG_SZ value holds; any other type, or a missing value, is a failure.
std::optional<std::string> read_string(const std::string& key, const std::string& name) {
    auto wide_key = qm::utf8_to_utf16(key);
    auto wide_name = qm::utf8_to_utf16(name);
    if (!wide_key || !wide_name)
        return std::nullopt;
    const wchar_t* value_name =
        name.empty() ? nullptr : reinterpret_cast<const wchar_t*>(wide_name->c_str());
    DWORD type = 0;
    DWORD bytes = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, reinterpret_cast<const wchar_t*>(wide_key->c_str()),
                     value_name, RRF_RT_ANY, &type, nullptr, &bytes) != ERROR_SUCCESS ||
        type != REG_SZ)
        return std::nullopt;
    std::u16string data(bytes / sizeof(char16_t), u'\0');
    if (RegGetValueW(HKEY_CURRENT_USER, reinterpret_cast<const wchar_t*>(wide_key->c_str()),
                     value_name, RRF_RT_REG_SZ, nullptr, data.data(), &bytes) != ERROR_SUCCESS)
        return std::nullopt;
    data.resize(bytes / sizeof(char16_t));
    while (!data.empty() && data.back() == u'\0')
        data.pop_back();
    return qm::utf16_to_utf8(data);
}

std::vector<Entry> expected_entries(const std::string& exe) {
    return {
        {kBase, "", "URL:app.quillmate.desktop protocol"},
        {kBase, "URL Protocol", ""},
        {std::string(kBase) + "\\DefaultIcon", "", exe + ",0"},
        {std::string(kBase) + "\\shell\\open\\command", "", "\"" + exe + "\" \"%1\""},
    };
}

void expect_entries(const std::string& exe) {
    for (const auto& entry : expected_entries(exe)) {
        SCOPED_TRACE(entry.key + " [" + (entry.name.empty() ? "(default)" : entry.name) + "]");
        auto value = read_string(entry.key, entry.name);
        ASSERT_TRUE(value.has_value()) << "missing, or not REG_SZ";
        EXPECT_EQ(*value, entry.data);
    }
}

class SchemeRegistry : public ::testing::Test {
protected:
    // Each case starts from a user who never registered the scheme.
    void SetUp() override { RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Classes\\quillmate"); }
    void TearDown() override { SetUp(); }
};

TEST_F(SchemeRegistry, WritesTheTableAndWritesTheSameValuesAgain) {
    // Non-ASCII on purpose: the path must reach the registry as UTF-16, not in a code page.
    const std::string exe =
        "C:\\Program Files\\Quillmate Tierarztpraxis \xC3\xA9t\xC3\xA9\\quillmate.exe";
    auto first = qm::os::register_url_scheme("quillmate", "app.quillmate.desktop", exe);
    ASSERT_TRUE(first) << first.error().message;
    expect_entries(exe);

    auto second = qm::os::register_url_scheme("quillmate", "app.quillmate.desktop", exe);
    ASSERT_TRUE(second) << second.error().message;
    expect_entries(exe);
}

TEST_F(SchemeRegistry, AMovedProgramIsRegisteredAtItsNewPlaceWithoutTheLongPathPrefix) {
    auto old_place =
        qm::os::register_url_scheme("quillmate", "app.quillmate.desktop", "C:\\old\\quillmate.exe");
    ASSERT_TRUE(old_place) << old_place.error().message;
    auto new_place = qm::os::register_url_scheme("quillmate", "app.quillmate.desktop",
                                                 "\\\\?\\D:\\Apps\\Quillmate\\quillmate.exe");
    ASSERT_TRUE(new_place) << new_place.error().message;
    expect_entries("D:\\Apps\\Quillmate\\quillmate.exe");
}

}  // namespace
