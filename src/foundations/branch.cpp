/*
 * Runs the callback on a detached thread inside fatal_on_bad_alloc; both pointers are captured by
 * value, so the thread does not depend on the caller's stack frame.
 */
#include "foundations/branch.h"

#include "foundations/error_text.h"
#include "foundations/logging.h"
#include "foundations/memory.h"
#include "platform/thread.h"

namespace zorvik {

long branch(void (*fn)(void*), void* arg) {
    int error = 0;
    const long id =
        platform::start_detached_thread([fn, arg] { fatal_on_bad_alloc([fn, arg] { fn(arg); }); },
                                        platform::session_stack_size, error);
    if (id < 0) {
        log_msg(1, "_beginthread: %s", system_error_text(error).c_str());
        return -1;
    }
    return id;
}

}  // namespace zorvik
