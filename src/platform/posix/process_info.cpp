#include "platform/process_info.h"

#include <sys/types.h>
#include <unistd.h>

namespace zorvik::platform {

unsigned current_pid() {
    return static_cast<unsigned>(::getpid());
}

long current_thread_id() {
    return static_cast<long>(::gettid());
}

}  // namespace zorvik::platform
