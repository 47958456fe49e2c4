// Test helper: a small strict JSON reader (RFC 8259), written apart from the
// program's own JSON writer so that tests can check its output field by
// field. Numbers keep their text as well as their value, so that integers
// compare exactly; objects keep their members in order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvik::test {

class json_value {
  public:
    enum class kind { null, boolean, number, string, array, object };

    kind type() const { return kind_; }
    bool is_null() const { return kind_ == kind::null; }
    bool is_object() const { return kind_ == kind::object; }
    bool is_array() const { return kind_ == kind::array; }

    // Checked accessors: a value of another kind throws std::runtime_error
    // naming what was wanted, so that a test fails with a message.
    bool as_bool() const;
    // An integer that fits 64 bits (no fraction, no exponent).
    std::int64_t as_int() const;
    const std::string& as_string() const;
    const std::vector<json_value>& items() const;
    const std::vector<std::pair<std::string, json_value>>& members() const;

    // The member of that name (objects only); throws when it is missing.
    const json_value& operator[](std::string_view name) const;
    const json_value& operator[](std::size_t index) const { return items().at(index); }
    bool has(std::string_view name) const;
    // Member names in order.
    std::vector<std::string> keys() const;

    // Parses a whole text (white space around the value allowed); none with
    // `error` set for anything that is not exactly one JSON value, including
    // invalid UTF-8 and unescaped control characters in strings.
    static std::optional<json_value> parse(std::string_view text, std::string* error = nullptr);

  private:
    friend class json_parser;
    kind kind_ = kind::null;
    bool bool_ = false;
    std::string text_;  // a string's value, or a number as written
    std::vector<json_value> items_;
    std::vector<std::pair<std::string, json_value>> members_;
};

}  // namespace zorvik::test
