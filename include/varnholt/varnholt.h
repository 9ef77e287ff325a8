/*
 * Varnholt: finds devices on the local network and reports them to the host.
 *
 * The host creates an instance bound to a local UDP port, registers a
 * callback, starts the instance's worker thread and asks for discovery of
 * every device or of one MAC address. Reports arrive through the callback,
 * on the worker thread. Every function returns 0 on success and a negative
 * code otherwise (see VARNHOLT_ERROR_*). On Windows the host starts Windows
 * Sockets before the first Varnholt_Create and cleans it up after the last
 * Varnholt_Close; the library never does either.
 *
 * This header is plain C and a fixed binary interface: the sizes and
 * offsets of the records below are part of it.
 */
#ifndef VARNHOLT_VARNHOLT_H
#define VARNHOLT_VARNHOLT_H

/* The version of this header and of the library built with it. The major
 * number changes with every incompatible change of the binary interface;
 * it is the shared object's SONAME version. */
#define VARNHOLT_VERSION_MAJOR 0
#define VARNHOLT_VERSION_MINOR 1
#define VARNHOLT_VERSION_PATCH 0
#define VARNHOLT_VERSION_TEXT "0.1.0"

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  include <winsock2.h>
#endif

/* Calling convention of the exported functions and of the host callback:
 * stdcall on 32-bit Windows, the platform's default elsewhere. */
#ifndef VARNHOLT_CALL
#  if defined(_WIN32) && !defined(_WIN64)
#    define VARNHOLT_CALL __stdcall
#  else
#    define VARNHOLT_CALL
#  endif
#endif

/* On Windows a module-definition file names the exports, so the functions
 * carry no attribute; elsewhere only these functions are visible. */
#ifndef VARNHOLT_EXPORT
#  if !defined(_WIN32) && defined(__GNUC__)
#    define VARNHOLT_EXPORT __attribute__((visibility("default")))
#  else
#    define VARNHOLT_EXPORT
#  endif
#endif

#if defined(_WIN32)
typedef SOCKET VarnholtSocket;
#else
typedef int VarnholtSocket;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the exported functions. */
#define VARNHOLT_OK 0
#define VARNHOLT_ERROR_ARGUMENT (-1)   /* null handle or argument; creation or start failed */
#define VARNHOLT_ERROR_QUEUE_FULL (-2) /* ten commands already wait for the worker */
#define VARNHOLT_ERROR_SEND (-4)       /* VarnholtReplyACK: the send failed */
#define VARNHOLT_ERROR_RESOURCES (-5)  /* creation could not make its queue or thread object */

/* Event codes passed to the host callback. */
enum {
    EventDeviceFound = 1,   /* data: a DeviceReport, valid until the callback returns */
    EventWorkerStopped = 4, /* data: the instance, the same value as the handle */
    EventSendFailed = 5     /* data: null */
};

/* Called on the instance's worker thread, one call at a time: never two at
 * once for one instance, also across a forced stop and a new start. It must
 * not call Varnholt_Stop or Varnholt_Close for its own instance. */
typedef void(VARNHOLT_CALL *HostCallback)(uintptr_t userValue, int32_t eventCode, void *eventData);

/* Creation parameters: three 32-bit little-endian words. Only the local UDP
 * port, in host byte order, is used; a host may also write it as a 32-bit
 * integer into bytes 4-7. */
typedef struct CreateParams {
    uint32_t unused0;
    uint16_t localPort;
    uint16_t unused6;
    uint32_t unused8;
} CreateParams;

/* One device, as its reply described it. Every text ends with a NUL within
 * its width and is zero from there to the end of the field. */
typedef struct DeviceReport {
    char name[44];         /* at most 40 characters */
    uint8_t mac[6];        /* octets in the order the address is written */
    char ipText[20];       /* the address the device states, dotted decimal */
    char groupText9[44];   /* at most 40 characters */
    uint16_t groupValue6;  /* never 0 */
    uint16_t groupValue7;
    char groupText8[6];    /* at most 5 characters */
    uint32_t groupValue16;
} DeviceReport;

/* handleVariable receives the new instance's handle; it is left unchanged on
 * failure. Returns 0, -1 (null argument, no memory, adapters or sockets
 * failed) or -5 (queue or thread object not made). An instance serves at
 * most 20 adapters, counted in the system's adapter list, where extra
 * addresses of an adapter take room too; beyond that, -1. Its sockets are
 * fixed at creation. */
VARNHOLT_EXPORT int32_t VARNHOLT_CALL Varnholt_Create(void **handleVariable, const CreateParams *params);

/* Waits up to 5000 ms for a running worker, forces it to end otherwise
 * (up to 3000 ms more), frees everything and sets *handleVariable to null.
 * When it returns, no code of the instance runs any more: no callback is
 * running or will begin, and the library may be unloaded. A worker still
 * inside the callback after those waits: on Windows its thread is
 * terminated there (the callback is cut off); on Linux Close waits for the
 * callback to return, and the thread then ends without touching the
 * instance, so a callback that never returns makes Close wait for good. */
VARNHOLT_EXPORT int32_t VARNHOLT_CALL Varnholt_Close(void **handleVariable);

/* The next event uses the new pair. -1 for a null handle or callback. Call
 * it from one thread at a time; calls from two threads at once cost at most
 * one event with a mismatched pair. */
VARNHOLT_EXPORT int32_t VARNHOLT_CALL Varnholt_SetCallback(void *handle, uintptr_t userValue, HostCallback callback);

/* Starts the worker thread. -1 if a worker was started before and is still
 * held, or if no thread could be made. */
VARNHOLT_EXPORT int32_t VARNHOLT_CALL Varnholt_Start(void *handle);

/* Queues a stop. -2 when the queue is full: the worker is then forced to
 * end as Close forces it (up to 3000 ms, then terminated on Windows, or
 * after its running callback returned on Linux), and when this returns the
 * worker has ended. */
VARNHOLT_EXPORT int32_t VARNHOLT_CALL Varnholt_Stop(void *handle);

/* Queues a discovery of every device. -2 when the queue is full. */
VARNHOLT_EXPORT int32_t VARNHOLT_CALL Varnholt_Discovery(void *handle);

/* Queues a discovery of the device whose MAC address macText names as 12
 * upper-case hexadecimal digits without separators. -1 for a null handle or
 * macText, -2 when the queue is full.
 * The characters are not checked. Only the first 12 count; a text of fewer
 * than 12 characters asks for every device, as Varnholt_Discovery does.
 * Each pair of characters becomes one byte of the address: '0'-'9' and
 * 'A'-'F' stand for their digit, while any other character (a lower-case
 * letter, a separator) is taken as its character code less 55 when it lies
 * above '9' and less 48 otherwise, so that it names some other address
 * ("0a" gives 0x2A, not 0x0A) and no error is returned. Twelve '0' digits are
 * sent as they are, but an all-zero address filters nothing: every device
 * that answers is reported. Check and normalise the text first
 * (docs/device-data.md gives the forms the project's tools accept). */
VARNHOLT_EXPORT int32_t VARNHOLT_CALL Varnholt_DiscoveryByMAC(void *handle, const char *macText);

/* Sends an acknowledgement carrying the latest transaction number on socket
 * to address, a 16-byte IPv4 socket address (struct sockaddr_in). Returns 0,
 * -1 (null handle) or -4 (the send failed). */
VARNHOLT_EXPORT int32_t VARNHOLT_CALL VarnholtReplyACK(void *handle, VarnholtSocket socket, const void *address);

#ifdef __cplusplus
}
#endif

/* The layouts above are binary interface. */
#if defined(__cplusplus)
#  define VARNHOLT_STATIC_ASSERT(c, m) static_assert(c, m)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#  define VARNHOLT_STATIC_ASSERT(c, m) _Static_assert(c, m)
#else
#  define VARNHOLT_JOIN2(a, b) a##b
#  define VARNHOLT_JOIN(a, b) VARNHOLT_JOIN2(a, b)
#  define VARNHOLT_STATIC_ASSERT(c, m) typedef char VARNHOLT_JOIN(varnholt_layout_check_, __LINE__)[(c) ? 1 : -1]
#endif
VARNHOLT_STATIC_ASSERT(sizeof(CreateParams) == 12, "CreateParams is 12 bytes");
VARNHOLT_STATIC_ASSERT(offsetof(CreateParams, localPort) == 4, "port at bytes 4-5");
VARNHOLT_STATIC_ASSERT(sizeof(DeviceReport) == 128, "DeviceReport is 128 bytes");
VARNHOLT_STATIC_ASSERT(offsetof(DeviceReport, mac) == 44, "mac offset");
VARNHOLT_STATIC_ASSERT(offsetof(DeviceReport, ipText) == 50, "ipText offset");
VARNHOLT_STATIC_ASSERT(offsetof(DeviceReport, groupText9) == 70, "groupText9 offset");
VARNHOLT_STATIC_ASSERT(offsetof(DeviceReport, groupValue6) == 114, "groupValue6 offset");
VARNHOLT_STATIC_ASSERT(offsetof(DeviceReport, groupValue7) == 116, "groupValue7 offset");
VARNHOLT_STATIC_ASSERT(offsetof(DeviceReport, groupText8) == 118, "groupText8 offset");
VARNHOLT_STATIC_ASSERT(offsetof(DeviceReport, groupValue16) == 124, "groupValue16 offset");

#endif /* VARNHOLT_VARNHOLT_H */
