#pragma once
// The browser engine's script library installs its own SIGSEGV and SIGBUS handlers when it starts
// in this process (with the first message from a page), without an alternate stack: a stack overflow
// would then end the process silently. putFatalHandlerInFront, called on the UI thread after that,
// puts ours in front of them on the alternate stack, handing them first the faults they handle
// themselves. Calling it again changes nothing while ours are in front.

namespace talvorn {

void putFatalHandlerInFront();

}  // namespace talvorn
