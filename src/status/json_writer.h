// A small JSON writer: objects, arrays, strings, numbers, booleans and null
// appended to a string, with the commas and the escaping done here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik {

// `text` as a JSON string, quotes included. Quotes, backslashes and control
// characters are escaped; bytes that are no valid UTF-8 are taken as
// Latin-1 and escaped (\u00XX), so the output is always valid JSON.
std::string json_quote(std::string_view text);
// The same appended to `out`.
void json_append_quoted(std::string& out, std::string_view text);

class json_writer {
  public:
    explicit json_writer(std::string& out) : out_(out) {}

    json_writer& begin_object();
    json_writer& end_object();
    json_writer& begin_array();
    json_writer& end_array();
    // The name of the next member of the current object.
    json_writer& key(std::string_view name);

    json_writer& value(std::string_view text);
    json_writer& value(const char* text) { return value(std::string_view(text)); }
    json_writer& value(std::int64_t number);
    json_writer& value(std::uint64_t number);
    json_writer& value(int number) { return value(static_cast<std::int64_t>(number)); }
    json_writer& value(unsigned number) { return value(static_cast<std::uint64_t>(number)); }
    json_writer& value(bool flag);
    json_writer& null();

  private:
    // Before a value or a key: the separator its place needs.
    void separate();
    template <class Number>
    void number(Number n);
    void open(char bracket);
    void close(char bracket);

    std::string& out_;
    // One entry per open object or array: whether it has a member yet.
    std::vector<bool> has_member_;
    bool after_key_ = false;
};

}  // namespace zorvik
