// orvane-keys: the user's command line over the secret keystore.
#include <iostream>
#include <string>
#include <vector>

#include "security/keystore.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return orvane::security::keys_cli(args, std::cin, std::cout, std::cerr);
}
