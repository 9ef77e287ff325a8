/* Prints what the C compiler makes of the public header: the size of each
 * record, the offset and width of each field, and the result and event
 * codes, one per line, for the C# binding's layout test to compare with its
 * own declarations:
 *   record NAME SIZE
 *   field RECORD NAME OFFSET WIDTH
 *   result NAME VALUE       (NAME without the VARNHOLT_ prefix)
 *   event NAME VALUE */
#include <stdio.h>

#include <varnholt/varnholt.h>

#define RECORD(type) printf("record %s %u\n", #type, (unsigned)sizeof(type))
#define FIELD(type, name) \
    printf("field %s %s %u %u\n", #type, #name, (unsigned)offsetof(type, name), (unsigned)sizeof(((type *)0)->name))
#define RESULT(name) printf("result %s %d\n", #name, (int)VARNHOLT_##name)
#define EVENT(name) printf("event %s %d\n", #name, (int)name)

int main(void)
{
    RECORD(CreateParams);
    FIELD(CreateParams, unused0);
    FIELD(CreateParams, localPort);
    FIELD(CreateParams, unused6);
    FIELD(CreateParams, unused8);

    RECORD(DeviceReport);
    FIELD(DeviceReport, name);
    FIELD(DeviceReport, mac);
    FIELD(DeviceReport, ipText);
    FIELD(DeviceReport, groupText9);
    FIELD(DeviceReport, groupValue6);
    FIELD(DeviceReport, groupValue7);
    FIELD(DeviceReport, groupText8);
    FIELD(DeviceReport, groupValue16);

    RESULT(OK);
    RESULT(ERROR_ARGUMENT);
    RESULT(ERROR_QUEUE_FULL);
    RESULT(ERROR_SEND);
    RESULT(ERROR_RESOURCES);

    EVENT(EventDeviceFound);
    EVENT(EventWorkerStopped);
    EVENT(EventSendFailed);
    return 0;
}
