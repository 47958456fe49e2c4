#include "startup/startup.h"

int main(int argc, char** argv) {
    return zorvik::startup_main(argc, argv);
}
