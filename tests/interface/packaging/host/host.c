/* A host built against an installed tree: it checks the header's version
 * macros, links every export and calls each one with arguments that it must
 * refuse, so it touches no network. On Windows it also reads the version
 * resource of the DLL that it loaded. Prints "package host: ok". */
#include <stdio.h>
#include <string.h>

#include <varnholt/varnholt.h>

#include "check.h"

#if defined(_WIN32)
#  include <windows.h>
#endif

#if !defined(VARNHOLT_VERSION_MAJOR) || !defined(VARNHOLT_VERSION_MINOR) || \
    !defined(VARNHOLT_VERSION_PATCH) || !defined(VARNHOLT_VERSION_TEXT)
#  error "the header defines no version"
#endif
#if defined(EXPECTED_MAJOR) && (VARNHOLT_VERSION_MAJOR != EXPECTED_MAJOR || \
    VARNHOLT_VERSION_MINOR != EXPECTED_MINOR || VARNHOLT_VERSION_PATCH != EXPECTED_PATCH)
#  error "the header's version is not the package's"
#endif

#define TEXT_OF2(x) #x
#define TEXT_OF(x) TEXT_OF2(x)

static void VARNHOLT_CALL OnEvent(uintptr_t userValue, int32_t eventCode, void *eventData)
{
    (void)userValue;
    (void)eventCode;
    (void)eventData;
}

#if defined(_WIN32)
/* The DLL that the loader bound this program to carries the header's version. */
static void CheckVersionResource(void)
{
    char path[MAX_PATH];
    HMODULE dll = GetModuleHandleA("VarnholtDll.dll");
    CHECK(dll != NULL);
    if (dll == NULL || GetModuleFileNameA(dll, path, sizeof path) == 0)
        return;
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    CHECK(size != 0);
    static char block[8192];
    if (size == 0 || size > sizeof block || !GetFileVersionInfoA(path, 0, size, block))
        return;
    VS_FIXEDFILEINFO *fixed = NULL;
    UINT length = 0;
    CHECK(VerQueryValueA(block, "\\", (void **)&fixed, &length) && fixed != NULL);
    if (fixed != NULL) {
        CHECK(fixed->dwSignature == 0xFEEF04BD);
        CHECK(fixed->dwFileVersionMS == (DWORD)((VARNHOLT_VERSION_MAJOR << 16) | VARNHOLT_VERSION_MINOR));
        CHECK(fixed->dwFileVersionLS == (DWORD)(VARNHOLT_VERSION_PATCH << 16));
        CHECK(fixed->dwFileType == VFT_DLL);
    }
    char *text = NULL;
    CHECK(VerQueryValueA(block, "\\StringFileInfo\\040904B0\\ProductVersion", (void **)&text, &length));
    CHECK(text != NULL && strcmp(text, VARNHOLT_VERSION_TEXT) == 0);
    CHECK(VerQueryValueA(block, "\\StringFileInfo\\040904B0\\OriginalFilename", (void **)&text, &length));
    CHECK(text != NULL && strcmp(text, "VarnholtDll.dll") == 0);
}
#endif

int main(void)
{
    CHECK(strcmp(VARNHOLT_VERSION_TEXT, TEXT_OF(VARNHOLT_VERSION_MAJOR) "." TEXT_OF(VARNHOLT_VERSION_MINOR) "."
                 TEXT_OF(VARNHOLT_VERSION_PATCH)) == 0);

    CreateParams params;
    memset(&params, 0, sizeof params);
    params.localPort = 10001;
    void *handle = (void *)&params; /* any value: a failed Create must leave it */
    void *empty = NULL;
    CHECK(Varnholt_Create(NULL, &params) == VARNHOLT_ERROR_ARGUMENT);
    CHECK(Varnholt_Create(&handle, NULL) == VARNHOLT_ERROR_ARGUMENT);
    CHECK(handle == (void *)&params);
    CHECK(Varnholt_Close(NULL) == VARNHOLT_ERROR_ARGUMENT);
    CHECK(Varnholt_Close(&empty) == VARNHOLT_ERROR_ARGUMENT);
    CHECK(Varnholt_SetCallback(NULL, 0, OnEvent) == VARNHOLT_ERROR_ARGUMENT);
    CHECK(Varnholt_Start(NULL) == VARNHOLT_ERROR_ARGUMENT);
    CHECK(Varnholt_Stop(NULL) == VARNHOLT_ERROR_ARGUMENT);
    CHECK(Varnholt_Discovery(NULL) == VARNHOLT_ERROR_ARGUMENT);
    CHECK(Varnholt_DiscoveryByMAC(NULL, "025648000A01") == VARNHOLT_ERROR_ARGUMENT);
    CHECK(VarnholtReplyACK(NULL, (VarnholtSocket)-1, NULL) == VARNHOLT_ERROR_ARGUMENT);
#if defined(_WIN32)
    CheckVersionResource();
#endif

    if (failures != 0) {
        printf("package host: %d failures\n", failures);
        return 1;
    }
    printf("package host: ok (Varnholt %s)\n", VARNHOLT_VERSION_TEXT);
    return 0;
}
