// What the tests of the temporary inbound's pairs share: header lines as an
// earlier session writes them and the form of a data file's name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "unit/inbound/inbound_fixture.h"

namespace zorvik::testing {

inline constexpr std::int64_t t0 = 1700000000;  // even, so bit 0 can be flipped

class pair_test : public inbound_test {
  protected:
    using strings = std::vector<std::string>;

    static std::string header(const std::string& netname, std::uint64_t size, std::int64_t time,
                              const std::string& addr) {
        return netname + " " + std::to_string(size) + " " + std::to_string(time) + " " + addr +
               "\n";
    }

    // A data file of the temporary inbound: eight hexadecimal digits and ".dt".
    static bool is_data_name(const std::string& path) {
        const std::string name = path.substr(path.find_last_of('/') + 1);
        if (name.size() != 11 || name.compare(8, 3, ".dt") != 0) return false;
        return name.find_first_not_of("0123456789abcdef") == 8;
    }
};

}  // namespace zorvik::testing
