/* A Windows host that loads the DLL at run time, the way hosts written in
 * other languages do: by file name, then every export by its decorated
 * name, and Varnholt_Create also by ordinal. It starts Windows Sockets
 * itself and drives one lifecycle through the resolved pointers. */
#include <stdio.h>
#include <string.h>

#include <winsock2.h>
#include <windows.h>

#include <varnholt/varnholt.h>

#include "../packaging/host/check.h"

/* These types must match the exports in arguments and calling convention: with __stdcall the
   called function removes the arguments, so a mismatch would unbalance the stack. */
typedef int32_t(__stdcall *CreateFn)(void **, const CreateParams *);
typedef int32_t(__stdcall *CloseFn)(void **);
typedef int32_t(__stdcall *SetCallbackFn)(void *, uintptr_t, HostCallback);
typedef int32_t(__stdcall *HandleFn)(void *);
typedef int32_t(__stdcall *ByMacFn)(void *, const char *);
typedef int32_t(__stdcall *ReplyAckFn)(void *, VarnholtSocket, const void *);

/* Written by the callback and polled by main, hence volatile; LONG is the type
   InterlockedIncrement works on. */
static volatile LONG stoppedEvents;
static void *volatile stoppedData;

static void __stdcall OnEvent(uintptr_t userValue, int32_t eventCode, void *eventData)
{
    /* The user value must come back as registered, or the event is not counted. The data is stored
       before the count, so that main finds it once the count is no longer 0. */
    if (userValue == 0x5EED && eventCode == EventWorkerStopped) {
        stoppedData = eventData;
        InterlockedIncrement(&stoppedEvents);
    }
}

/* Counts a missing export and returns null instead of stopping, so that one run lists all missing
   names. */
static FARPROC Resolve(HMODULE dll, const char *name)
{
    FARPROC function = GetProcAddress(dll, name);
    if (function == NULL) {
        printf("export %s not found\n", name);
        ++failures;
    }
    return function;
}

int main(void)
{
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        printf("WSAStartup failed\n");
        return 1;
    }
    HMODULE dll = LoadLibraryA("VarnholtDll.dll");
    if (dll == NULL) {
        printf("VarnholtDll.dll not loaded: %lu\n", GetLastError());
        return 1;
    }
    /* The number after @ is the size of the arguments in bytes: two of 4 bytes make 8, three make
       12. */
    CreateFn create = (CreateFn)Resolve(dll, "_Varnholt_Create@8");
    CloseFn closeInstance = (CloseFn)Resolve(dll, "_Varnholt_Close@4");
    SetCallbackFn setCallback = (SetCallbackFn)Resolve(dll, "_Varnholt_SetCallback@12");
    HandleFn start = (HandleFn)Resolve(dll, "_Varnholt_Start@4");
    HandleFn stop = (HandleFn)Resolve(dll, "_Varnholt_Stop@4");
    HandleFn discovery = (HandleFn)Resolve(dll, "_Varnholt_Discovery@4");
    ByMacFn byMac = (ByMacFn)Resolve(dll, "_Varnholt_DiscoveryByMAC@8");
    ReplyAckFn replyAck = (ReplyAckFn)Resolve(dll, "_VarnholtReplyACK@12");
    /* The ordinal travels in place of the name pointer, and must lead to the same function as the
       name. */
    FARPROC createByOrdinal = GetProcAddress(dll, MAKEINTRESOURCEA(3));
    CHECK(createByOrdinal != NULL && createByOrdinal == (FARPROC)create);
    CHECK(GetProcAddress(dll, "Varnholt_Create") == NULL);  /* no undecorated duplicate */
    /* Leaves before the first call, since an unresolved pointer is null. */
    if (failures != 0)
        return 1;

    CreateParams params;
    memset(&params, 0, sizeof params);
    params.localPort = 10001;
    void *handle = NULL;
    CHECK(create(&handle, &params) == 0 && handle != NULL);
    CHECK(setCallback(handle, 0x5EED, OnEvent) == 0);
    CHECK(start(handle) == 0);
    /* A second start of a running instance must be refused. */
    CHECK(start(handle) == -1);
    CHECK(discovery(handle) == 0);
    CHECK(byMac(handle, "001122334455") == 0);
    CHECK(replyAck(NULL, INVALID_SOCKET, NULL) == -1);
    CHECK(stop(handle) == 0);
    /* Polls up to 300 times with pauses of 10 ms, about 3 seconds, and ends early once the event
       is in. */
    for (int i = 0; i < 300 && stoppedEvents == 0; ++i)
        Sleep(10);
    CHECK(stoppedEvents == 1 && stoppedData == handle);
    void *closed = handle;
    CHECK(closeInstance(&closed) == 0 && closed == NULL);

    /* Comes after Close, because the resolved pointers lead nowhere once the DLL is unloaded. */
    FreeLibrary(dll);
    WSACleanup();
    /* The success text has no conversion, so printf ignores the extra argument. */
    printf(failures == 0 ? "dll_host: the DLL loads and runs a lifecycle\n" : "dll_host: %d failures\n", failures);
    return failures == 0 ? 0 : 1;
}
