// The calling thread as log lines show it.
#pragma once

namespace zorvik {

// Low 16 bits of the calling thread's kernel id.
unsigned thread_tag();

}  // namespace zorvik
