/* A host written in C99 against the public header alone. Every call here
 * must be refused for its arguments, so nothing touches the network. */
#include <stdio.h>

#include <varnholt/varnholt.h>

static int failures;

/* Prints only on a mismatch and goes on, so one run reports each wrong result. The casts make both
   values int, as %d expects. */
static void Expect(const char *what, int32_t actual, int32_t expected)
{
    if (actual != expected) {
        printf("%s: got %d, expected %d\n", what, (int)actual, (int)expected);
        ++failures;
    }
}

static void VARNHOLT_CALL OnEvent(uintptr_t userValue, int32_t eventCode, void *eventData)
{
    (void)userValue;
    (void)eventCode;
    (void)eventData;
}

int main(void)
{
    /* A recognisable non-null value, so that a refused Create which wrote to the variable would
       show below. */
    void *handle = (void *)&failures;
    CreateParams params = {0, 10001, 0, 0};

    Expect("Create without a handle variable", Varnholt_Create(NULL, &params), VARNHOLT_ERROR_ARGUMENT);
    Expect("Create without parameters", Varnholt_Create(&handle, NULL), VARNHOLT_ERROR_ARGUMENT);
    Expect("handle variable untouched", handle == (void *)&failures, 1);
    Expect("Close without a handle variable", Varnholt_Close(NULL), VARNHOLT_ERROR_ARGUMENT);
    /* Must be null before the next call, or Close would take the address of failures for an
       instance. */
    handle = NULL;
    Expect("Close of a null handle", Varnholt_Close(&handle), VARNHOLT_ERROR_ARGUMENT);
    Expect("SetCallback without a handle", Varnholt_SetCallback(NULL, 0, OnEvent), VARNHOLT_ERROR_ARGUMENT);
    Expect("Start without a handle", Varnholt_Start(NULL), VARNHOLT_ERROR_ARGUMENT);
    Expect("Stop without a handle", Varnholt_Stop(NULL), VARNHOLT_ERROR_ARGUMENT);
    Expect("Discovery without a handle", Varnholt_Discovery(NULL), VARNHOLT_ERROR_ARGUMENT);
    Expect("DiscoveryByMAC without a handle", Varnholt_DiscoveryByMAC(NULL, "001122334455"), VARNHOLT_ERROR_ARGUMENT);
    Expect("ReplyACK without a handle", VarnholtReplyACK(NULL, (VarnholtSocket)0, NULL), VARNHOLT_ERROR_ARGUMENT);
    /* Packs three codes as decimal digits: 1, 4 and 5 give 100 + 40 + 5 = 145. */
    Expect("event codes", EventDeviceFound * 100 + EventWorkerStopped * 10 + EventSendFailed, 145);
    /* The layout as a C compiler sees it: padding or a changed field that alters the size fails
       here. */
    Expect("report size", (int32_t)sizeof(DeviceReport), 128);

    if (failures == 0)
        printf("header_c99: every call refused as documented\n");
    return failures == 0 ? 0 : 1;
}
