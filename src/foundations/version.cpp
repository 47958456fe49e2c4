#include "foundations/version.h"

namespace zorvik {

const char* os_tag() { return "/Linux"; }

const char* build_date_time() { return __DATE__ " " __TIME__; }

}  // namespace zorvik
