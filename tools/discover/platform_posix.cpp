// POSIX sockets need no start or clean-up by the program.
#include "platform.h"

#include <unistd.h>

bool Platform_StartSockets(std::string *) { return true; }

void Platform_StopSockets() {}

bool Platform_StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }
