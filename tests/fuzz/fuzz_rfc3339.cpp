// The manifest's pub_date and the date the update check hands to the page: a date that reads
// must format, and its formatted text must read back to the same value.
#include "tests/fuzz/fuzz_support.hpp"
#include "updater/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using qm::fuzz::require;
    std::string_view text = qm::fuzz::as_text(data, size);
    auto date = qm::updater::parse_rfc3339(text);
    if (!date)
        return 0;
    require(date->month >= 1 && date->month <= 12 && date->day >= 1 && date->day <= 31 &&
                date->hour <= 23 && date->minute <= 59 && date->second <= 60 &&
                date->nanosecond < 1000000000,
            "a read date has fields in range", text);
    auto formatted = qm::updater::format_rfc3339(*date);
    require(formatted.has_value(), "a read date formats", text);
    auto again = qm::updater::parse_rfc3339(*formatted);
    require(again.has_value(), "a formatted date reads again", *formatted);
    require(*again == *date, "a formatted date reads back to the same value", *formatted);
    auto twice = qm::updater::format_rfc3339(*again);
    require(twice && *twice == *formatted, "formatting is stable", *formatted);
    return 0;
}
