// varnholt-unload-host: a host that loads the shared library at run time,
// as hosts in other languages do, and unloads it as soon as Varnholt_Close
// has returned, while its callback had been sleeping past the waits of a
// forced stop or of Close itself. When Close returns no code of the library
// may run any more, so the unload must not crash the process (a thread that
// came back from the callback into the unmapped library would), and the
// library must really have left the address space.
//
//   varnholt-unload-host LIBRARY PORT SLEEP_MS
//
// Two rounds, each with the library loaded afresh, one instance and a
// callback whose first report sleeps: "stop" sleeps SLEEP_MS, and a full
// queue makes Varnholt_Stop force the stop (-2) before Close; "close"
// sleeps SLEEP_MS + 5000, past Close's own waits. Each round prints one JSON
// line; the program exits 0 when it got through both (the driver,
// faults_check.py unload, checks the lines).
#include <dlfcn.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "varnholt/varnholt.h"
#include "lab_guard.h"

namespace {

double Now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

typedef int32_t(VARNHOLT_CALL *CreateFn)(void **, const CreateParams *);
typedef int32_t(VARNHOLT_CALL *CloseFn)(void **);
typedef int32_t(VARNHOLT_CALL *SetCallbackFn)(void *, uintptr_t, HostCallback);
typedef int32_t(VARNHOLT_CALL *HandleFn)(void *);

struct Library {
    void *module = nullptr;
    CreateFn create = nullptr;
    CloseFn close = nullptr;
    SetCallbackFn setCallback = nullptr;
    HandleFn start = nullptr;
    HandleFn stop = nullptr;
    HandleFn discovery = nullptr;
};

bool Load(const char *path, Library *library)
{
    library->module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library->module == nullptr) {
        std::fprintf(stderr, "varnholt-unload-host: %s\n", dlerror());
        return false;
    }
    library->create = reinterpret_cast<CreateFn>(dlsym(library->module, "Varnholt_Create"));
    library->close = reinterpret_cast<CloseFn>(dlsym(library->module, "Varnholt_Close"));
    library->setCallback = reinterpret_cast<SetCallbackFn>(dlsym(library->module, "Varnholt_SetCallback"));
    library->start = reinterpret_cast<HandleFn>(dlsym(library->module, "Varnholt_Start"));
    library->stop = reinterpret_cast<HandleFn>(dlsym(library->module, "Varnholt_Stop"));
    library->discovery = reinterpret_cast<HandleFn>(dlsym(library->module, "Varnholt_Discovery"));
    return library->create && library->close && library->setCallback && library->start && library->stop &&
           library->discovery;
}

// Whether a mapping of the file is still in the address space.
bool Mapped(const std::string &realPath)
{
    FILE *maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr)
        return true;
    char line[4096];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, maps) != nullptr)
        found = std::strstr(line, realPath.c_str()) != nullptr;
    std::fclose(maps);
    return found;
}

// The callback lives in this program, which stays loaded; only the first
// report sleeps. The program links neither the library nor the tests'
// support (whose EventRecorder would pull the library in), so that the
// only copy of the library's code is the one it loads and unloads.
struct HostState {
    long sleepMs = 0;
    std::atomic<int> reports{0};
    std::atomic<int> returned{0};  // sleeping callbacks that returned
    std::atomic<double> began{0};
};

void VARNHOLT_CALL OnEvent(uintptr_t userValue, int32_t code, void *) noexcept
{
    HostState *state = reinterpret_cast<HostState *>(userValue);
    if (code != EventDeviceFound || state->reports.fetch_add(1) != 0)
        return;
    state->began.store(Now());
    std::this_thread::sleep_for(std::chrono::milliseconds(state->sleepMs));
    state->returned.fetch_add(1);
}

// One round; false when it could not get as far as the unload.
bool Round(const char *path, const std::string &realPath, uint16_t port, bool forcedStop, long sleepMs)
{
    Library library;
    if (!Load(path, &library))
        return false;
    HostState *state = new HostState;  // freed once no callback can touch it
    state->sleepMs = sleepMs;
    CreateParams params = {};
    params.localPort = port;
    void *handle = nullptr;
    int32_t created = library.create(&handle, &params);
    if (created != 0) {
        std::printf("{\"op\": \"unload\", \"mode\": \"%s\", \"create\": %d}\n", forcedStop ? "stop" : "close", created);
        return false;
    }
    library.setCallback(handle, reinterpret_cast<uintptr_t>(state), OnEvent);
    const int32_t started = library.start(handle);
    for (int k = 0; k < 10 && state->began.load() == 0; ++k) {
        library.discovery(handle);
        for (int w = 0; w < 100 && state->began.load() == 0; ++w)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool reported = state->began.load() != 0;

    int32_t stopped = 0;
    double stopMs = 0;
    if (forcedStop) {
        for (int k = 0; k < 20 && library.discovery(handle) == 0; ++k) {
        }
        const double before = Now();
        stopped = library.stop(handle);
        stopMs = (Now() - before) * 1000;
    }
    const double before = Now();
    const int32_t closed = library.close(&handle);
    const double closeMs = (Now() - before) * 1000;
    const int returnedAtClose = state->returned.load();

    const int unloaded = dlclose(library.module);
    const bool unmapped = !Mapped(realPath);
    // A callback that still ran would come back into the unmapped library
    // by then and crash the process.
    const double began = state->began.load();
    const double until = returnedAtClose != 0 || !reported ? Now() + 0.3 : began + sleepMs / 1000.0 + 2.0;
    while (Now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    std::printf("{\"op\": \"unload\", \"mode\": \"%s\", \"create\": 0, \"start\": %d, \"reported\": %s, "
                "\"stop\": %d, \"stop_ms\": %.1f, \"close\": %d, \"close_ms\": %.1f, \"returned_at_close\": %d, "
                "\"dlclose\": %d, \"unmapped\": %s, \"sleep_ms\": %ld}\n",
                forcedStop ? "stop" : "close", started, reported ? "true" : "false", stopped, stopMs, closed,
                closeMs, returnedAtClose, unloaded, unmapped ? "true" : "false", sleepMs);
    std::fflush(stdout);
    if (state->returned.load() != 0 || !reported)
        delete state;
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string why;
    if (!LabGuard_InTestNamespace(&why)) {
        std::fprintf(stderr, "varnholt-unload-host: refused: %s\n", why.c_str());
        return 2;
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: varnholt-unload-host LIBRARY PORT SLEEP_MS\n");
        return 2;
    }
    char *resolved = realpath(argv[1], nullptr);
    if (resolved == nullptr) {
        std::fprintf(stderr, "varnholt-unload-host: no library at %s\n", argv[1]);
        return 2;
    }
    const std::string realPath = resolved;
    std::free(resolved);
    const uint16_t port = static_cast<uint16_t>(std::atoi(argv[2]));
    const long sleepMs = std::atol(argv[3]);
    if (sleepMs < 1 || sleepMs > 60000)
        return 2;
    const bool ok = Round(argv[1], realPath, port, true, sleepMs) &&
                    Round(argv[1], realPath, static_cast<uint16_t>(port + 1), false, sleepMs + 5000);
    return ok ? 0 : 1;
}
