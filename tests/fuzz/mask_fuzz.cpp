// Feeds arbitrary masks and names to the file-mask matcher. The input is
// split at its first zero byte into mask and name; each sits at the very end
// of its own heap block, so a read past either terminator is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundations/masks.h"

namespace {

// A plain reference: the matching rules applied by exhaustive search over
// (mask position, name position), memoised. Slow, but obviously right.
class reference {
  public:
    reference(const std::string& mask, const std::string& name)
        : m_(mask), n_(name), memo_((mask.size() + 1) * (name.size() + 1), -1) {}
    bool run() { return at(0, 0); }

  private:
    static unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

    // Index of the "]" closing the class opened at i, or npos.
    std::size_t close_of(std::size_t i) const {
        std::size_t p = i + 1;
        if (p < m_.size() && m_[p] == '!') ++p;
        while (p < m_.size()) {
            if (m_[p] == ']') return p;
            p += m_[p] == '\\' ? 2 : 1;
        }
        return std::string::npos;
    }

    bool in_class(std::size_t open, std::size_t close, unsigned char c) const {
        std::size_t p = open + 1;
        const bool negate = p < close && m_[p] == '!';
        if (negate) ++p;
        // Members as a list of (lo, hi) ranges.
        std::vector<std::pair<unsigned char, unsigned char>> ranges;
        while (p < close) {
            unsigned char lo = static_cast<unsigned char>(m_[p]);
            if (lo == '\\') lo = static_cast<unsigned char>(m_[++p]);
            ++p;
            unsigned char hi = lo;
            if (p + 1 < close && m_[p] == '-') {
                ++p;
                hi = static_cast<unsigned char>(m_[p]);
                if (hi == '\\' && p + 1 < close) hi = static_cast<unsigned char>(m_[++p]);
                ++p;
            }
            ranges.emplace_back(lo, hi);
        }
        bool found = false;
        for (const auto& [lo, hi] : ranges) found = found || (c >= lo && c <= hi);
        return found != negate;
    }

    bool at(std::size_t i, std::size_t j) {
        signed char& slot = memo_[i * (n_.size() + 1) + j];
        if (slot < 0) slot = compute(i, j) ? 1 : 0;
        return slot == 1;
    }

    bool compute(std::size_t i, std::size_t j) {
        if (i == m_.size()) return j == n_.size();
        const unsigned char mc = static_cast<unsigned char>(m_[i]);
        if (mc == '*') {
            for (std::size_t k = j; k <= n_.size(); ++k) {
                if (at(i + 1, k)) return true;
            }
            return false;
        }
        if (j == n_.size()) return false;
        const unsigned char nc = static_cast<unsigned char>(n_[j]);
        switch (mc) {
            case '?':
                return at(i + 1, j + 1);
            case '[': {
                const std::size_t close = close_of(i);
                if (close == std::string::npos) return nc == '[' && at(i + 1, j + 1);
                return in_class(i, close, nc) && at(close + 1, j + 1);
            }
            case '\\':
                if (i + 1 == m_.size()) return nc == '\\' && at(i + 1, j + 1);
                return static_cast<unsigned char>(m_[i + 1]) == nc && at(i + 2, j + 1);
            default:
                return fold(mc) == fold(nc) && at(i + 1, j + 1);
        }
    }

    const std::string& m_;
    const std::string& n_;
    std::vector<signed char> memo_;
};

std::unique_ptr<char[]> exact_copy(const std::uint8_t* data, std::size_t size) {
    auto block = std::make_unique<char[]>(size + 1);
    if (size != 0) std::memcpy(block.get(), data, size);
    block[size] = '\0';
    return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto* split = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
    const std::size_t mask_len = split != nullptr ? static_cast<std::size_t>(split - data) : size;
    const std::size_t name_off = split != nullptr ? mask_len + 1 : size;
    auto mask = exact_copy(data, mask_len);
    auto name = exact_copy(data + name_off, size - name_off);
    const int got = zorvik::mask_match(mask.get(), name.get());
    if (got != 0 && got != 1) std::abort();
    const std::string mask_text(mask.get());
    const std::string name_text(name.get());
    if (mask_text.size() <= 256 && name_text.size() <= 256 &&
        reference(mask_text, name_text).run() != (got == 1)) {
        std::abort();
    }

    // Two answers known without the matcher: "*" takes any name, and the
    // name with every character escaped matches exactly that name.
    if (zorvik::mask_match("*", name.get()) != 1) std::abort();
    const std::size_t name_len = std::strlen(name.get());
    auto escaped = std::make_unique<char[]>(2 * name_len + 1);
    for (std::size_t i = 0; i < name_len; ++i) {
        escaped[2 * i] = '\\';
        escaped[2 * i + 1] = name[i];
    }
    escaped[2 * name_len] = '\0';
    if (zorvik::mask_match(escaped.get(), name.get()) != 1) std::abort();
    if (name_len > 0 && zorvik::mask_match(escaped.get(), name.get() + 1) != 0) std::abort();
    return 0;
}
