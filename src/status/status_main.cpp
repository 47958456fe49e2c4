/*
 * Hands the process's arguments to status_main and returns its exit status.
 */
#include "status/status_cli.h"

int main(int argc, char** argv) {
    return zorvik::status_main(argc, argv);
}
