#include "launcher.hpp"

int main(int argc, char** argv) {
    return orvane::launcher_main(argc, argv);
}
