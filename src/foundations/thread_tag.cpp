#include "foundations/thread_tag.h"

#include "platform/process_info.h"

namespace zorvik {

unsigned thread_tag() {
    // The kernel id never changes for a thread; ask once.
    thread_local const unsigned tag =
        static_cast<unsigned>(platform::current_thread_id()) & 0xFFFFu;
    return tag;
}

}  // namespace zorvik
