// Test helper: a compiled ECMAScript regular expression searched in texts.
// std::regex lives behind this one file: GCC 12 with the sanitizers warns
// falsely inside its instantiations (-Wmaybe-uninitialized), and the
// warning is silenced there only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zorvik::test {

class text_regex {
  public:
    // Throws std::regex_error on a malformed pattern.
    explicit text_regex(const std::string& pattern);
    ~text_regex();
    text_regex(text_regex&&) noexcept;
    text_regex& operator=(text_regex&&) noexcept;

    // True when the pattern matches somewhere in `text`.
    bool search(std::string_view text) const;

  private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace zorvik::test
