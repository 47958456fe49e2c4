/*
 * Runs startup_main inside fatal_on_bad_alloc, whose result becomes the exit status.
 */
#include "foundations/memory.h"
#include "startup/startup.h"

int main(int argc, char** argv) {
    return zorvik::fatal_on_bad_alloc([&] { return zorvik::startup_main(argc, argv); });
}
