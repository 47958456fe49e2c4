// GCC 12's -Wmaybe-uninitialized fires inside std::regex's own code when
// built with the sanitizers; the diagnostic is about the library, not us.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "text_regex.h"

#include <regex>

namespace zorvik::test {

struct text_regex::impl {
    std::regex re;
};

text_regex::text_regex(const std::string& pattern)
    : impl_(std::make_unique<impl>(impl{std::regex(pattern)})) {}
text_regex::~text_regex() = default;
text_regex::text_regex(text_regex&&) noexcept = default;
text_regex& text_regex::operator=(text_regex&&) noexcept = default;

bool text_regex::search(std::string_view text) const {
    return std::regex_search(text.begin(), text.end(), impl_->re);
}

}  // namespace zorvik::test
