#include "foundations/version.h"

#include "platform/system_name.h"

namespace zorvik {

const char* os_tag() { return platform::os_tag; }

const char* build_date_time() { return __DATE__ " " __TIME__; }

}  // namespace zorvik
