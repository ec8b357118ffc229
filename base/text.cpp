/*
 * Checks, repairs and converts text encodings, and writes text as Base64 or as a JavaScript
 * literal. One UTF-8 sequence check serves the validity test, the lossy repair, the UTF-16
 * conversion and the literal writer. Code that needs valid input first runs the repair, which
 * replaces bad bytes, and can then step through the result without handling errors. The functions
 * keep no state between calls, and those returning a string_view point into the caller's text.
 */
#include "base/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace qm {
namespace {

// Returns the length of the valid UTF-8 sequence at `i`, or 0 when it is not valid
// (overlong forms, surrogates and values above U+10FFFF are invalid).
size_t sequence_length(std::string_view s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80)
        return 1;
    size_t len;
    // The smallest code point that needs the chosen length. A smaller result is overlong: C0 80
    // decodes to 0, below 0x80.
    uint32_t min;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
        len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, min = 0x10000, cp = c & 0x07;
    } else {
        // A continuation byte (80 to BF) or a byte from F8 up cannot start a sequence.
        return 0;
    }
    if (i + len > s.size())
        return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

// Length of the maximal prefix of an invalid sequence, so that one U+FFFD replaces it as the
// WHATWG decoder does.
size_t invalid_run(std::string_view s, size_t i) {
    // Expects that sequence_length gave 0 at `i`. For E2 82 41 it returns 2, so the cut-off pair
    // becomes one U+FFFD and the 41 is read again as 'A'.
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    size_t need;
    // The range allowed for the second byte. Some lead bytes narrow it: E0 and F0 to exclude
    // overlong forms, ED to exclude surrogates, F4 to exclude values above U+10FFFF. Thus ED A0
    // stops at once and returns 1.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;
    } else {
        return 1;
    }
    size_t k = 1;
    for (; k <= need && i + k < s.size(); ++k) {
        unsigned char b = byte(i + k);
        if (b < lo || b > hi)
            break;
        // Later bytes have the full continuation range again.
        lo = 0x80, hi = 0xBF;
    }
    return k;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        size_t n = sequence_length(bytes, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // Valid text is copied in runs, not sequence by sequence: every HTML answer of the local
    // origin passes through here.
    size_t run = 0;
    for (size_t i = 0; i < bytes.size();) {
        // ASCII needs no sequence check; it merely extends the pending run, which starts at `run`
        // and is not yet copied.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t n = sequence_length(bytes, i);
        if (n == 0) {
            out.append(bytes.substr(run, i - run));
            out += "\xEF\xBF\xBD";
            // The result is at least 1, so the loop moves on even at a bad last byte.
            i += invalid_run(bytes, i);
            run = i;
        } else {
            i += n;
        }
    }
    out.append(bytes.substr(run));
    return out;
}

Result<std::u16string> utf8_to_utf16(std::string_view text) {
    if (text.find('\0') != std::string_view::npos)
        return fail(kNulRefusal);
    // After the repair, sequence_length cannot give 0 below, so the loop advances and the final
    // else means four bytes.
    std::string valid = utf8_lossy(text);
    std::u16string out;
    out.reserve(valid.size());
    for (size_t i = 0; i < valid.size();) {
        size_t n = sequence_length(valid, i);
        auto b = [&](size_t k) {
            return static_cast<uint32_t>(static_cast<unsigned char>(valid[k]));
        };
        uint32_t cp;
        if (n == 1)
            cp = b(i);
        else if (n == 2)
            cp = ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
        else if (n == 3)
            cp = ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
        else
            cp = ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                 (b(i + 3) & 0x3F);
        // Code points past the 16-bit range become a surrogate pair. U+1F600 less 0x10000 is
        // 0xF600; its high ten bits, 0x3D, give D83D and its low ten, 0x200, give DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += n;
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            // The low half was used up with the high one.
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A surrogate without its partner has no UTF-8 form.
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            // For U+20AC the three bytes are E2 82 AC.
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::string_view trim_ows(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string_view header_value_token(std::string_view value) {
    // Without a ';' find gives npos, and substr then keeps the whole value.
    return trim_ows(value.substr(0, value.find(';')));
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from `b` as `a`
    // has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

bool iless(std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // Compared as unsigned, so bytes from 0x80 up sort after ASCII whether or not char is
        // signed.
        return static_cast<unsigned char>(ascii_lower(x)) <
               static_cast<unsigned char>(ascii_lower(y));
    });
}

std::string js_string_literal(std::string_view text, Quote quote) {
    const char mark = quote == Quote::single ? '\'' : '"';
    std::string out;
    out.reserve(text.size() + text.size() / 16 + 2);
    out += mark;
    // One pass: runs of bytes that need no escape are copied whole (large replies are mostly
    // such runs), and the UTF-8 is checked on the way.
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // At the first invalid byte the work so far is dropped and the repaired text is
            // written from the start. That text is valid, so the call nests only once.
            size_t length = sequence_length(text, i);
            if (length == 0)
                return js_string_literal(utf8_lossy(text), quote);
            // U+2028 and U+2029 end a line in older script engines.
            if (c == 0xE2 && text[i + 1] == '\x80' &&
                (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
                out.append(text, run, i - run);
                out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                // The run restarts after the three bytes of the separator.
                run = i + 3;
            }
            // The loop's own ++i steps over the last byte of the sequence.
            i += length - 1;
            continue;
        }
        // The quote character not in use as the delimiter passes through unescaped.
        if (c >= 0x20 && c != '\\' && c != '<' && c != static_cast<unsigned char>(mark))
            continue;
        out.append(text, run, i - run);
        run = i + 1;
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '<':
                out += "\\u003c";  // never closes a surrounding <script>
                break;
            default:
                if (c == static_cast<unsigned char>(mark)) {
                    out += '\\';
                    out += mark;
                } else {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                }
        }
    }
    out.append(text, run, text.size() - run);
    out += mark;
    return out;
}

std::string base64_encode(std::string_view bytes) {
    static constexpr char table[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups: 4 bytes reserve 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap for input shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v =
            (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
    }
    // A lone byte fills two symbols, with four zero bits at the end: "f" is 0x66, giving indexes
    // 25 and 32, so "Zg==".
    if (bytes.size() - i == 1) {
        uint32_t v = uint8_t(bytes[i]) << 16;
        out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
    }
    return out;
}

namespace {

// Gives -1 for a byte outside the alphabet. '=' is one of those, so the decoder counts it before
// asking here.
int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
    // 1. Symbols, then at most the padding; anything after padding is a misplaced symbol.
    size_t symbols = 0;
    // The count that must match follows from the symbols: none for whole groups, two after a
    // remainder of 2, one after a remainder of 3.
    size_t padding = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            ++padding;
            continue;
        }
        if (padding != 0 || base64_value(c) < 0) {
            return fail("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(i) +
                        ".");
        }
        ++symbols;
    }
    // 2. A final group of one symbol carries less than a byte.
    if (symbols % 4 == 1)
        return fail("Invalid input length: " + std::to_string(symbols));
    // 3. The padding must complete the last group exactly.
    if (padding != (4 - symbols % 4) % 4)
        return fail("Invalid padding");
    // 4. Decode; the last symbol of a short group must not carry bits beyond the last byte.
    std::string out;
    out.reserve(symbols / 4 * 3 + 2);
    // Only the low `bits` bits still await output. Older ones stay above them and are shifted out
    // of the unsigned value without harm.
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < symbols; ++i) {
        acc = (acc << 6) | static_cast<uint32_t>(base64_value(static_cast<unsigned char>(text[i])));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // "Zg==" leaves four zero bits and decodes to "f"; "Zh==" leaves 0001 and is refused, so one
    // byte string has one accepted encoding.
    if (bits != 0 && (acc & ((1u << bits) - 1)) != 0) {
        return fail("Invalid last symbol " +
                    std::to_string(static_cast<unsigned char>(text[symbols - 1])) + ", offset " +
                    std::to_string(symbols - 1) + ".");
    }
    return out;
}

}  // namespace qm
