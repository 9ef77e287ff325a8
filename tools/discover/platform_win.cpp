// The library leaves Windows Sockets to its host: the tool asks for
// version 2.2 before it creates an instance and releases it at the end.
#include "platform.h"

#include <io.h>
#include <stdio.h>
#include <winsock2.h>

bool Platform_StartSockets(std::string *error)
{
    WSADATA data;
    int result = WSAStartup(MAKEWORD(2, 2), &data);
    if (result != 0) {
        *error = "Windows Sockets 2.2 could not be started (error " + std::to_string(result) + ")";
        return false;
    }
    if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2) {
        WSACleanup();
        *error = "Windows Sockets 2.2 is not available";
        return false;
    }
    return true;
}

void Platform_StopSockets() { WSACleanup(); }

bool Platform_StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }
