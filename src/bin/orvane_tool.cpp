// orvane-tool: run one of the agent's tools by hand, list them, or serve them
// over MCP (stdio).
#include <iostream>
#include <string>
#include <vector>

#include "agent/tool_cli.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return orvane::agent::tool_cli::tool_cli(args, std::cin, std::cout, std::cerr);
}
