#include "foundations/version.h"

#include "platform/system_name.h"

namespace zorvik {

const char* os_tag() {
    return platform::os_tag;
}

// A reproducible build names the date it was given (SOURCE_DATE_EPOCH);
// otherwise the compiler's own date and time.
#ifdef ZORVIK_BUILD_DATE
const char* build_date_time() {
    return ZORVIK_BUILD_DATE;
}
#else
const char* build_date_time() {
    return __DATE__ " " __TIME__;
}
#endif

}  // namespace zorvik
