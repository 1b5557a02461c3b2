#pragma once
// What the transport's contract tests do differently on each platform.
#include <string>

#include "net/netmode.h"

namespace talvorn::contract {

// What the local servers' script wrote about them ("" for an unknown name).
std::string fact(const std::string& name);
int portOf(const std::string& name);

// A path of the machine that runs the local servers, as this program opens it.
std::string hostPath(const std::string& path);

// The desktop's proxy setting, in the form the platform keeps it: `kind` "http" (an HTTP proxy for
// every protocol), "socks" (a SOCKS proxy), or "" (none).
void setSystemProxy(const std::string& kind, int port);
// The program's reader of that setting.
const ProxySource& systemProxy();

}  // namespace talvorn::contract
