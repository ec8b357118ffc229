/*
 * Turns an update endpoint's JSON answer into a ReleaseManifest and picks from it the entry for
 * one platform. Parsing reads the version, notes and publication date first, the date through a
 * small cursor over RFC 3339 text, and then fills either the platform map or the dynamic entry.
 * Selection depends on that choice, because it reads the dynamic entry whenever there is no map.
 * The first problem met in the data ends parsing with an error, so no half-filled manifest is
 * returned. Writing a date back as text and filling the placeholders of an endpoint are separate
 * steps that share no state with the parser.
 */
#include "updater/manifest.hpp"

#include <array>
#include <cctype>
#include <vector>

namespace qm::updater {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::unexpected<Error> out_of_range(const char* component) {
    return fail(std::string("the '") + component + "' component is out of range");
}

// A small cursor over the date-time text; each component names itself in its error.
struct DateReader {
    std::string_view text;
    // Index of the next unread character. It moves after a successful match and stays within
    // text.size(), which the direct reads of text[r.pos] in parse_rfc3339 build on.
    size_t pos = 0;

    // Takes exactly `count` ASCII digits, with no sign or space, so "07" gives 7 and "7-" fails
    // for a count of 2. The cursor moves once all of them are accepted. Nine digits are the most
    // that always fit the 32-bit value; callers here ask for at most four.
    Result<uint32_t> digits(size_t count, const char* component) {
        if (pos + count > text.size()) {
            return fail(std::string("the '") + component + "' component could not be parsed");
        }
        uint32_t value = 0;
        for (size_t i = 0; i < count; ++i) {
            char c = text[pos + i];
            if (!is_digit(c)) {
                return fail(std::string("the '") + component + "' component could not be parsed");
            }
            value = value * 10 + static_cast<uint32_t>(c - '0');
        }
        pos += count;
        return value;
    }

    // `options` is a set of characters, not a word: "Tt" accepts one character, either "T" or "t".
    Result<void> literal(std::string_view options, const char* component) {
        if (pos < text.size() && options.find(text[pos]) != std::string_view::npos) {
            ++pos;
            return {};
        }
        return fail(std::string("the '") + component + "' component could not be parsed");
    }

    // One of the separator characters (none when empty), then a fixed-width number that must
    // lie in [low, high].
    Result<uint32_t> field(std::string_view separator, size_t count, const char* component,
                           uint32_t low, uint32_t high) {
        if (!separator.empty()) {
            if (auto ok = literal(separator, "separator"); !ok)
                return std::unexpected(ok.error());
        }
        auto value = digits(count, component);
        // The cursor is already past the number when the range is checked, so a failed field ends
        // the parse; it can't be retried from the same place.
        if (value && (*value < low || *value > high))
            return out_of_range(component);
        return value;
    }
};

bool is_leap(int32_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// `month` must be 1 to 12, since it indexes the table less one. The date parser checks the month's
// range before it asks for the number of days.
unsigned days_in_month(int32_t year, unsigned month) {
    static constexpr std::array<unsigned, 12> days = {31, 28, 31, 30, 31, 30,
                                                      31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// Two digits with a leading zero: 7 gives "07". The value must be below 100, or the first
// character is no longer a digit.
std::string two(unsigned v) {
    return std::string{static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
}

std::unexpected<Error> invalid_type(const Json& value, const char* expected) {
    std::string kind = value.is_null()      ? "null"
                       : value.is_boolean() ? "boolean"
                       : value.is_string()  ? "string " + value.dump()
                       : value.is_number()  ? "number `" + value.dump() + "`"
                       : value.is_array()   ? "sequence"
                                            : "map";
    return fail("invalid type: " + kind + ", expected " + expected);
}

// Keeps three outcomes apart: a missing key or a null gives an empty optional, a value of another
// type is an error, and a string is returned as it is. An empty string therefore counts as
// present.
Result<std::optional<std::string>> optional_string(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::optional<std::string>{};
    if (!it->is_string())
        return invalid_type(*it, "a string");
    return std::optional<std::string>(it->get<std::string>());
}

// How a missing "url" or "signature" is reported: an entry of the platform map names the
// field; the dynamic form says the response did not set it.
using MissingFieldText = std::string (*)(const std::string& field);

std::string missing_in_platform(const std::string& field) {
    return "missing field `" + field + "`";
}

std::string missing_in_response(const std::string& field) {
    return "the `" + field + "` field was not set on the updater response";
}

// The object has been checked by the caller.
Result<PlatformEntry> parse_entry(const Json& value, MissingFieldText missing) {
    auto url = optional_string(value, "url");
    if (!url)
        return std::unexpected(url.error());
    if (!*url)
        return fail(missing("url"));
    auto signature = optional_string(value, "signature");
    if (!signature)
        return std::unexpected(signature.error());
    if (!*signature)
        return fail(missing("signature"));
    // The URL is parsed after both fields are known to be present, so a missing signature is
    // reported ahead of a malformed URL. The key stays empty here; the platform loop fills it in.
    auto parsed = QM_TRY(Url::parse(**url));
    return PlatformEntry{std::move(parsed), std::move(**signature), {}};
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement that contains `from` is not
    // expanded again and the loop ends. `from` must not be empty, because an empty pattern matches
    // at every position.
    for (size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

}  // namespace

Result<DateTime> parse_rfc3339(std::string_view text) {
    DateReader r{text};
    DateTime out;
    // 1. Full date.
    auto year = QM_TRY(r.field("", 4, "year", 0, 9999));
    auto month = QM_TRY(r.field("-", 2, "month", 1, 12));
    // The upper limit comes from the year and month just read, so both must be parsed first:
    // 2024-02-29 passes, while 2023-02-29 is out of range.
    auto day = QM_TRY(r.field("-", 2, "day", 1, days_in_month(static_cast<int32_t>(year), month)));
    // 2. Time, which RFC 3339 requires for a date-time.
    auto hour = r.field("Tt", 2, "hour", 0, 23);
    if (!hour)
        return std::unexpected(hour.error());
    auto minute = r.field(":", 2, "minute", 0, 59);
    if (!minute)
        return std::unexpected(minute.error());
    auto second = r.field(":", 2, "second", 0, 60);
    if (!second)
        return std::unexpected(second.error());
    // A leap second is only meaningful at the end of a minute.
    if (*second == 60 && *minute != 59)
        return out_of_range("second");
    if (r.pos < text.size() && text[r.pos] == '.') {
        ++r.pos;
        size_t start = r.pos;
        uint32_t nanos = 0;
        while (r.pos < text.size() && is_digit(text[r.pos])) {
            // Digits after the ninth are consumed but dropped without rounding, so a longer
            // fraction neither overflows the value nor counts as trailing text.
            if (r.pos - start < 9)
                nanos = nanos * 10 + static_cast<uint32_t>(text[r.pos] - '0');
            ++r.pos;
        }
        if (r.pos == start)
            return fail("the 'subsecond' component could not be parsed");
        // Scales a short fraction to nanoseconds: ".25" reads as 25 and is multiplied by ten seven
        // times, giving 250000000.
        for (size_t n = r.pos - start; n < 9; ++n)
            nanos *= 10;
        out.nanosecond = nanos;
    }
    // 3. Offset.
    if (r.pos >= text.size())
        return fail("the 'offset hour' component could not be parsed");
    char sign = text[r.pos];
    // "Z" leaves offset_seconds at its default of 0. "+00:00" and "-00:00" give 0 too, so all
    // three are written back as "Z".
    if (sign == 'Z' || sign == 'z') {
        ++r.pos;
    } else if (sign == '+' || sign == '-') {
        ++r.pos;
        auto oh = QM_TRY(r.field("", 2, "offset hour", 0, 23));
        auto om = QM_TRY(r.field(":", 2, "offset minute", 0, 59));
        // For "+05:30" this is 5 * 3600 + 30 * 60 = 19800 seconds; "-05:30" gives -19800.
        int32_t offset = static_cast<int32_t>(oh * 3600 + om * 60);
        out.offset_seconds = sign == '-' ? -offset : offset;
    } else {
        return fail("the 'offset hour' component could not be parsed");
    }
    if (r.pos != text.size())
        return fail("unexpected trailing characters");
    // The range checks above let each value fit its narrower field: the year is at most 9999 and
    // the others are at most 60.
    out.year = static_cast<int32_t>(year);
    out.month = static_cast<uint8_t>(month);
    out.day = static_cast<uint8_t>(day);
    out.hour = static_cast<uint8_t>(*hour);
    out.minute = static_cast<uint8_t>(*minute);
    out.second = static_cast<uint8_t>(*second);
    return out;
}

Result<std::string> format_rfc3339(const DateTime& value) {
    // An offset must be whole minutes and less than a day either way, because the text has room
    // for two hour digits and two minute digits. The other fields are taken as they are, so the
    // caller supplies values in range, such as those parse_rfc3339 gives.
    if (value.year < 0 || value.year > 9999 || value.offset_seconds % 60 != 0 ||
        value.offset_seconds <= -86400 || value.offset_seconds >= 86400) {
        return fail("Failed to format date");
    }
    std::string out = two(static_cast<unsigned>(value.year / 100)) +
                      two(static_cast<unsigned>(value.year % 100)) + "-" + two(value.month) + "-" +
                      two(value.day) + "T" + two(value.hour) + ":" + two(value.minute) + ":" +
                      two(value.second);
    if (value.nanosecond != 0) {
        std::string frac = std::to_string(value.nanosecond);
        // Leading zeros restore the place value before trailing ones are cut: 5000000 becomes
        // "005000000" and then ".005". The cutting loop stops because the value is not zero.
        frac.insert(0, 9 - frac.size(), '0');
        while (frac.back() == '0')
            frac.pop_back();
        out += "." + frac;
    }
    if (value.offset_seconds == 0) {
        out += "Z";
    } else {
        // The sign is taken off before dividing so that hours and minutes both come out positive:
        // -12600 seconds are 210 minutes, written "-03:30".
        int32_t minutes =
            (value.offset_seconds < 0 ? -value.offset_seconds : value.offset_seconds) / 60;
        out += value.offset_seconds < 0 ? "-" : "+";
        out += two(static_cast<unsigned>(minutes / 60)) + ":" +
               two(static_cast<unsigned>(minutes % 60));
    }
    return out;
}

Result<ReleaseManifest> parse_release_manifest(const Json& value) {
    if (!value.is_object())
        return invalid_type(value, "struct RemoteRelease");
    ReleaseManifest out;
    // 1. Version ("name" is an older name for it), any number of leading "v" removed.
    auto version_it = value.find("version");
    // "name" is consulted when "version" is absent. A "version" that is null or a number is a type
    // error, even if "name" holds a usable string.
    if (version_it == value.end())
        version_it = value.find("name");
    if (version_it == value.end())
        return fail("missing field `version`");
    if (!version_it->is_string())
        return invalid_type(*version_it, "a string");
    std::string_view version_text = version_it->get_ref<const std::string&>();
    while (version_text.starts_with('v'))
        version_text.remove_prefix(1);
    auto version = QM_TRY(SemVer::parse(version_text));
    out.version = std::move(version);

    auto notes = QM_TRY(optional_string(value, "notes"));
    out.notes = std::move(notes);

    auto date = QM_TRY(optional_string(value, "pub_date"));
    if (date) {
        auto parsed = parse_rfc3339(*date);
        if (!parsed)
            return fail("invalid value for `pub_date`: " + parsed.error().message);
        out.pub_date = *parsed;
    }

    // 2. Static manifests name one entry per platform; dynamic ones serve every platform.
    if (auto platforms = value.find("platforms"); platforms != value.end()) {
        // A "platforms" key decides the form by being present: a null is refused here, unlike in
        // the optional strings, and any top-level "url" and "signature" are not read.
        if (!platforms->is_object())
            return invalid_type(*platforms, "a map");
        std::map<std::string, PlatformEntry> entries;
        for (const auto& [key, entry] : platforms->items()) {
            if (!entry.is_object())
                return invalid_type(entry, "struct ReleaseManifestPlatform");
            // One bad entry fails the whole manifest, even when it belongs to a platform other
            // than the one running.
            auto parsed = QM_TRY(parse_entry(entry, missing_in_platform));
            parsed.key = key;
            entries.emplace(key, std::move(parsed));
        }
        out.platforms = std::move(entries);
        return out;
    }
    // Reached when there is no map, so a parsed manifest holds exactly one of `platforms` and
    // `dynamic_entry`.
    auto entry = QM_TRY(parse_entry(value, missing_in_response));
    out.dynamic_entry = std::move(entry);
    return out;
}

std::string expand_url_template(std::string_view url_text, std::string_view current_version,
                                std::string_view target, std::string_view arch,
                                std::string_view bundle_type) {
    // Every occurrence is replaced, and values go in as given, without percent-encoding. With
    // target "linux" and arch "x86_64", "/{{target}}/{{arch}}" becomes "/linux/x86_64". The
    // encoded patterns match uppercase hex digits, so "%7b" is left alone.
    std::string out(url_text);
    // Encoded forms first: the parser encodes braces in a path, not in a query.
    replace_all(out, "%7B%7Bcurrent_version%7D%7D", current_version);
    replace_all(out, "%7B%7Btarget%7D%7D", target);
    replace_all(out, "%7B%7Barch%7D%7D", arch);
    replace_all(out, "%7B%7Bbundle_type%7D%7D", bundle_type);
    replace_all(out, "{{current_version}}", current_version);
    replace_all(out, "{{target}}", target);
    replace_all(out, "{{arch}}", arch);
    replace_all(out, "{{bundle_type}}", bundle_type);
    return out;
}

Result<PlatformEntry> select_platform_entry(const ReleaseManifest& manifest,
                                            const std::optional<std::string>& target_override,
                                            const PlatformInfo& platform) {
    // Without a map the dynamic entry must be set, as it is in each manifest the parser returns;
    // one built by hand has to keep this rule. The override and the platform play no part here.
    if (!manifest.platforms)
        return *manifest.dynamic_entry;
    const auto& entries = *manifest.platforms;
    if (target_override) {
        // An override is final: if its key is missing, the search fails and does not fall back to
        // the keys of the running platform.
        if (auto it = entries.find(*target_override); it != entries.end())
            return it->second;
        return fail("the platform `" + *target_override +
                    "` was not found in the response `platforms` object");
    }
    std::vector<std::string> keys;
    std::string base = platform.os + "-" + platform.arch;
    // The more specific key goes first, so an entry for the installer kind wins over the general
    // one. With an unknown kind just the general key is tried.
    if (platform.installer_kind != InstallerKind::unknown) {
        keys.push_back(base + "-" + std::string(installer_kind_name(platform.installer_kind)));
    }
    keys.push_back(base);
    for (const auto& key : keys) {
        if (auto it = entries.find(key); it != entries.end())
            return it->second;
    }
    std::string list = "[";
    for (size_t i = 0; i < keys.size(); ++i) {
        list += (i ? ", \"" : "\"") + keys[i] + "\"";
    }
    list += "]";
    return fail("None of the fallback platforms `" + list +
                "` were found in the response `platforms` object");
}

}  // namespace qm::updater
