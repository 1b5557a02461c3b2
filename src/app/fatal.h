#pragma once
// The fatal-error handler: from installFatalHandler on, an uncaught exception or a crash signal
// writes a "PANIC: " entry with the stack trace to the start log, shows the crash message in the
// settings language and ends the process with status 0.

namespace talvorn {

void installFatalHandler();

}  // namespace talvorn
