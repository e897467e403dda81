// The program's entry point.
#pragma once

namespace orvane::daemon {

// Without arguments: the daemon in the foreground. With arguments: the
// command line.
int launcher_main(int argc, char** argv);

}  // namespace orvane::daemon
