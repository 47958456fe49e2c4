/*
 * Builds JSON text by appending to a string the caller owns, so output grows in call order and
 * nothing is buffered or revisited. Strings and keys go through one quoting routine, which copies
 * plain runs and valid UTF-8 unchanged and escapes the rest. Commas come from a stack with one
 * flag per open container, plus a flag that marks a key waiting for its value. Calls must nest
 * properly: nothing here checks that a key sits in an object or that brackets match.
 */
#include "status/json_writer.h"

#include <charconv>
#include <cstdio>

namespace zorvik {

namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 0.
std::size_t utf8_length(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    std::size_t len;
    unsigned min;
    unsigned value;
    // Lead bytes c0 and c1 could only begin overlong forms, and those above f4 only values past
    // the Unicode range, so they fall through to 0.
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2, min = 0x80, value = c & 0x1fu;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3, min = 0x800, value = c & 0x0fu;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4, min = 0x10000, value = c & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; this also keeps the loop below within
    // bounds.
    if (i + len > text.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
        // Each continuation byte adds six bits: e2 82 ac gives 0x2, then 0x82, then 0x20ac.
        value = value << 6 | (byte(i + k) & 0x3fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are no UTF-8.
    if (value < min || (value >= 0xd800 && value <= 0xdfff) || value > 0x10ffff) return 0;
    return len;
}

void append_escape(std::string& out, unsigned code) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", code);
    out += buf;
}

}  // namespace

void json_append_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        // A run of characters that stand for themselves goes in at once.
        std::size_t plain = i;
        while (plain < text.size()) {
            const auto p = static_cast<unsigned char>(text[plain]);
            if (p < 0x20 || p >= 0x7f || p == '"' || p == '\\') break;
            ++plain;
        }
        out.append(text.substr(i, plain - i));
        i = plain;
        if (i == text.size()) break;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            if (const std::size_t len = utf8_length(text, i)) {
                out.append(text.substr(i, len));
                i += len;
            } else {
                append_escape(out, c);
                ++i;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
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
            default:
                if (c < 0x20 || c == 0x7f) {
                    append_escape(out, c);
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

std::string json_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    json_append_quoted(out, text);
    return out;
}

// A value right after its key takes no comma, as the key already went through here. Writing a:1
// and b:2 adds a comma only before b. Outside any container nothing is added.
void json_writer::separate() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_member_.empty()) {
        if (has_member_.back()) out_ += ", ";
        has_member_.back() = true;
    }
}

void json_writer::open(char bracket) {
    // Must precede the push, so that the new container counts as a member of the outer one.
    separate();
    out_ += bracket;
    has_member_.push_back(false);
}

void json_writer::close(char bracket) {
    // Needs a matching open: popping an empty stack is undefined behaviour.
    has_member_.pop_back();
    out_ += bracket;
}

json_writer& json_writer::begin_object() {
    open('{');
    return *this;
}
json_writer& json_writer::end_object() {
    close('}');
    return *this;
}
json_writer& json_writer::begin_array() {
    open('[');
    return *this;
}
json_writer& json_writer::end_array() {
    close(']');
    return *this;
}

json_writer& json_writer::key(std::string_view name) {
    separate();
    json_append_quoted(out_, name);
    out_ += ": ";
    after_key_ = true;
    return *this;
}

json_writer& json_writer::value(std::string_view text) {
    separate();
    json_append_quoted(out_, text);
    return *this;
}

template <class Number>
void json_writer::number(Number n) {
    separate();
    // The longest 64-bit values take 20 characters, sign included, so the conversion always fits.
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    out_.append(buf, end);
}

json_writer& json_writer::value(std::int64_t n) {
    number(n);
    return *this;
}

json_writer& json_writer::value(std::uint64_t n) {
    number(n);
    return *this;
}

json_writer& json_writer::value(bool flag) {
    separate();
    out_ += flag ? "true" : "false";
    return *this;
}

json_writer& json_writer::null() {
    separate();
    out_ += "null";
    return *this;
}

}  // namespace zorvik
