// HTTP on a bare socket, for the requests a well-behaved client never sends
// (foreign Host headers, encoded dots, malformed request lines).
#pragma once

#include <string>

namespace orvane::test {

// Sends `request` as written to 127.0.0.1:port on a new connection and gives
// everything the server answered until it closed (empty when the connection
// was refused).
std::string raw_exchange(int port, const std::string& request);
// The status of a raw answer ("HTTP/1.1 404 Not Found" -> 404), 0 if none.
int raw_status(const std::string& answer);

}  // namespace orvane::test
