/*
 * Holds the single definition of the flag that exiting() reads.
 */
#include "foundations/exiting.h"

namespace zorvik {

std::atomic<bool> g_exiting{false};

}  // namespace zorvik
