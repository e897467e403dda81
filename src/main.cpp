/*
 * Entry point: passes argc and argv to the daemon launcher and returns its exit code.
 */
#include "daemon/launcher.hpp"

int main(int argc, char** argv) {
    return orvane::daemon::launcher_main(argc, argv);
}
