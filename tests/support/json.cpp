/*
 * Parses a complete JSON text into a tree of json_value nodes and gives checked access to that
 * tree. json_value::parse drives a recursive-descent json_parser, whose methods share one read
 * position and one error text and fill the output node in place as they advance. Failure travels
 * back as a false return, and the partly filled tree is then dropped. The accessors work on a
 * finished tree and throw std::runtime_error when a value has another kind, so a test with a wrong
 * assumption stops with a message.
 */
#include "support/json.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace zorvik::test {

// One-shot parser: the position and the error are never reset, so each text needs a new object. It
// writes json_value's fields directly. Methods that consume input leave pos_ just past what they
// accepted, and pos_ never exceeds the text size, which the substr calls rely on because substr
// throws beyond the end.
class json_parser {
  public:
    // Keeps only a view, so the text must outlive the parser. Strings and numbers are copied into
    // the tree, which therefore does not depend on the text.
    explicit json_parser(std::string_view text) : text_(text) {}

    // Accepts exactly one value with optional whitespace around it. The end check is also what
    // rejects leftovers such as the "1" in "01" or the "x" in "truex".
    bool document(json_value& out) {
        skip_space();
        if (!value(out, 0)) return false;
        skip_space();
        if (pos_ != text_.size()) return fail("text after the value");
        return true;
    }

    // Empty until the first failure.
    std::string error;

  private:
    // Bounds the recursion so that deeply nested input ends in an error instead of exhausting the
    // stack. The outermost value has depth 0, so 201 nested arrays pass and a 202nd fails.
    static constexpr int depth_max = 200;

    // Only the first failure is recorded. Callers may call fail again while unwinding, and the
    // innermost, most precise message and its offset survive. Returning false lets a caller write
    // "return fail(...)".
    bool fail(const std::string& what) {
        if (error.empty()) error = what + " at offset " + std::to_string(pos_);
        return false;
    }
    bool at_end() const { return pos_ >= text_.size(); }
    // The end of the text reads as '\0', which matches no token, so callers can compare without a
    // bounds check of their own.
    char peek() const { return at_end() ? '\0' : text_[pos_]; }
    void skip_space() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++pos_;
    }
    bool literal(std::string_view word) {
        // substr shortens itself near the end of the text, so a cut-off word such as "tru"
        // compares unequal and is not read past the end.
        if (text_.substr(pos_, word.size()) != word) return fail("bad literal");
        pos_ += word.size();
        return true;
    }

    // Chooses the rule by the first character alone; the caller must have skipped whitespace
    // already.
    bool value(json_value& out, int depth) {
        if (depth > depth_max) return fail("nested too deep");
        switch (peek()) {
            case '{':
                return object(out, depth);
            case '[':
                return array(out, depth);
            case '"':
                out.kind_ = json_value::kind::string;
                return string(out.text_);
            case 't':
                out.kind_ = json_value::kind::boolean;
                out.bool_ = true;
                return literal("true");
            case 'f':
                out.kind_ = json_value::kind::boolean;
                out.bool_ = false;
                return literal("false");
            case 'n':
                out.kind_ = json_value::kind::null;
                return literal("null");
            default:
                // Anything unrecognised comes here too, including the end of the text and the ']'
                // in "[1,]", and number reports it as "value expected".
                return number(out);
        }
    }

    bool object(json_value& out, int depth) {
        out.kind_ = json_value::kind::object;
        ++pos_;
        skip_space();
        if (peek() == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            skip_space();
            std::string name;
            // If string itself failed, its own message is already recorded and this one has no
            // effect.
            if (peek() != '"' || !string(name)) return fail("member name expected");
            skip_space();
            if (peek() != ':') return fail("':' expected");
            ++pos_;
            skip_space();
            json_value v;
            if (!value(v, depth + 1)) return false;
            // Duplicate names are an error, so a lookup by name has one possible answer. The scan
            // is linear and members stay in the order of the text.
            for (const auto& m : out.members_)
                if (m.first == name) return fail("member \"" + name + "\" twice");
            out.members_.emplace_back(std::move(name), std::move(v));
            skip_space();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == '}') {
                ++pos_;
                return true;
            }
            return fail("',' or '}' expected");
        }
    }

    bool array(json_value& out, int depth) {
        out.kind_ = json_value::kind::array;
        ++pos_;
        skip_space();
        if (peek() == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            skip_space();
            json_value v;
            if (!value(v, depth + 1)) return false;
            out.items_.push_back(std::move(v));
            skip_space();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == ']') {
                ++pos_;
                return true;
            }
            return fail("',' or ']' expected");
        }
    }

    bool number(json_value& out) {
        const std::size_t start = pos_;
        auto digits = [&] {
            const std::size_t from = pos_;
            while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
            return pos_ > from;
        };
        if (peek() == '-') ++pos_;
        // A leading zero must stand alone, so no further digits are taken after it.
        if (peek() == '0') {
            ++pos_;
        } else if (!digits()) {
            return fail("value expected");
        }
        if (peek() == '.') {
            ++pos_;
            if (!digits()) return fail("digits expected after '.'");
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            if (peek() == '+' || peek() == '-') ++pos_;
            if (!digits()) return fail("digits expected in the exponent");
        }
        out.kind_ = json_value::kind::number;
        // The number keeps its spelling and is not converted here, so no precision is lost and
        // as_int can tell "1.0" from "1".
        out.text_ = std::string(text_.substr(start, pos_ - start));
        return true;
    }

    // Appends one code point in the shortest UTF-8 form. For example, 0x20ac takes the three-byte
    // branch and gives e2 82 ac. The caller must already have ruled out surrogates.
    static void put_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }

    bool hex4(unsigned& cp) {
        if (pos_ + 4 > text_.size()) return fail("short \\u escape");
        cp = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[pos_++];
            cp <<= 4;
            if (c >= '0' && c <= '9') {
                cp |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                cp |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                cp |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                return fail("bad \\u escape");
            }
        }
        return true;
    }

    // One UTF-8 sequence copied as it stands; false when it is not valid.
    bool utf8(std::string& out) {
        const auto c = static_cast<unsigned char>(text_[pos_]);
        // The lead byte sets the length. Continuation bytes and 0xc0 and 0xc1, which could only
        // start overlong forms, get 0.
        int len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
        // Needed because 0xf5 and above fall through to the three-byte case in the line before.
        if (c >= 0xf5) len = 0;
        if (len == 0 || pos_ + static_cast<std::size_t>(len) > text_.size())
            return fail("invalid UTF-8");
        unsigned cp = c & (len == 2 ? 0x1fu : len == 3 ? 0x0fu : 0x07u);
        for (int i = 1; i < len; ++i) {
            const auto b = static_cast<unsigned char>(text_[pos_ + static_cast<std::size_t>(i)]);
            if ((b & 0xc0) != 0x80) return fail("invalid UTF-8");
            cp = cp << 6 | (b & 0x3fu);
        }
        // The smallest code point that needs this length; a lower one is an overlong form. For
        // example, e0 80 80 decodes to 0, below 0x800, and is refused.
        const unsigned min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
        if (cp < min || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
            return fail("invalid UTF-8");
        out.append(text_.substr(pos_, static_cast<std::size_t>(len)));
        pos_ += static_cast<std::size_t>(len);
        return true;
    }

    // Expects pos_ on the opening quote. Replaces the contents of out with the unescaped text,
    // used for both values and member names.
    bool string(std::string& out) {
        ++pos_;  // the opening quote
        out.clear();
        for (;;) {
            if (at_end()) return fail("unterminated string");
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c < 0x20) return fail("control character in a string");
            // Bytes outside ASCII are checked as a whole sequence, and utf8 moves pos_ itself, so
            // the increment below must be skipped.
            if (c >= 0x80) {
                if (!utf8(out)) return false;
                continue;
            }
            ++pos_;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (at_end()) return fail("unterminated escape");
            const char e = text_[pos_++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned cp = 0;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xd800 && cp <= 0xdbff) {
                        unsigned low = 0;
                        if (text_.substr(pos_, 2) != "\\u") return fail("lone surrogate");
                        pos_ += 2;
                        if (!hex4(low) || low < 0xdc00 || low > 0xdfff)
                            return fail("bad surrogate pair");
                        // Each half carries 10 bits. For example, d83d and de00 give 0x10000 +
                        // 0xf400 + 0x200 = 0x1f600.
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                    } else if (cp >= 0xdc00 && cp <= 0xdfff) {
                        return fail("lone surrogate");
                    }
                    put_utf8(out, cp);
                    break;
                }
                default:
                    return fail("bad escape");
            }
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

namespace {

[[noreturn]] void wrong_kind(const char* want) {
    throw std::runtime_error(std::string("JSON value is not ") + want);
}

}  // namespace

bool json_value::as_bool() const {
    if (kind_ != kind::boolean) wrong_kind("a boolean");
    return bool_;
}

std::int64_t json_value::as_int() const {
    // Fractions and exponents are refused by spelling, even when the value is whole, as in "1e3".
    if (kind_ != kind::number || text_.find_first_of(".eE") != std::string::npos)
        wrong_kind("an integer");
    // strtoll reports overflow only through errno and leaves it alone on success, so an older
    // error must be cleared first.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text_.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') wrong_kind("a 64-bit integer");
    return v;
}

const std::string& json_value::as_string() const {
    if (kind_ != kind::string) wrong_kind("a string");
    return text_;
}

const std::vector<json_value>& json_value::items() const {
    if (kind_ != kind::array) wrong_kind("an array");
    return items_;
}

const std::vector<std::pair<std::string, json_value>>& json_value::members() const {
    if (kind_ != kind::object) wrong_kind("an object");
    return members_;
}

// Throws when the value is not an object, because members() checks the kind; false means only that
// the name is absent.
bool json_value::has(std::string_view name) const {
    for (const auto& m : members())
        if (m.first == name) return true;
    return false;
}

// A missing name throws instead of yielding a null value. The reference points into this object
// and is valid only as long as its members are.
const json_value& json_value::operator[](std::string_view name) const {
    for (const auto& m : members())
        if (m.first == name) return m.second;
    throw std::runtime_error("JSON object has no member \"" + std::string(name) + "\"");
}

std::vector<std::string> json_value::keys() const {
    std::vector<std::string> out;
    for (const auto& m : members()) out.push_back(m.first);
    return out;
}

// On failure returns nullopt and, if error is given, stores the message with its byte offset. On
// success *error is left as it was.
std::optional<json_value> json_value::parse(std::string_view text, std::string* error) {
    json_parser p(text);
    json_value v;
    if (!p.document(v)) {
        if (error != nullptr) *error = p.error;
        return std::nullopt;
    }
    return v;
}

}  // namespace zorvik::test
