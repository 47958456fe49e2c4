// Sets the time zone (TZ) for one test and restores the previous one.
#pragma once

#include <cstdlib>
#include <string>

#include "platform/clock.h"

namespace zorvik::testing {

class zone_guard {
  public:
    explicit zone_guard(const char* tz) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        ::setenv("TZ", tz, 1);
        platform::reload_time_zone();
    }
    ~zone_guard() {
        if (had_) {
            ::setenv("TZ", old_.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        platform::reload_time_zone();
    }
    zone_guard(const zone_guard&) = delete;
    zone_guard& operator=(const zone_guard&) = delete;

  private:
    bool had_ = false;
    std::string old_;
};

}  // namespace zorvik::testing
