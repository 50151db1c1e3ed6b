/* A plain C program on the public header and the shared library: it must compile as C11 and
 * link with nothing but libInkwiseLib.so. Without a pad every request answers 9; given a serial
 * number, a pad with that number must answer. */
#include "InkwiseDevice.h"

#include <stdio.h>
#include <string.h>

static int on_touch(TOUCH_INFO info) { return info.x; }

int main(int argc, char** argv) {
    char text[64];
    DEVICE_INFO info;
    GetErrorMessage(13, text);
    if (strcmp(text, "Timeout!") != 0) {
        fprintf(stderr, "GetErrorMessage(13) gave \"%s\"\n", text);
        return 1;
    }
    if (RegisterTouchInfoCallBack(on_touch) != 0 || UnregisterTouchInfoCallBack(on_touch) != 0) return 1;
    memset(&info, 0, sizeof info);
    if (argc > 1) {
        /* A pad with this serial number is attached (the guest suite's kernel HID pad). */
        int status = GetDeviceInfo(&info);
        if (status != 0 || strcmp(info.serial, argv[1]) != 0) {
            fprintf(stderr, "GetDeviceInfo gave %d, serial \"%s\"; expected 0 and \"%s\"\n", status, info.serial,
                    argv[1]);
            return 1;
        }
        printf("GetDeviceInfo: %s %s, serial %s\n", info.VendorName, info.ProductName, info.serial);
        return GetDeviceStatus() == 0 ? 0 : 1;
    }
    printf("GetDeviceInfo without a pad: %d\n", GetDeviceInfo(&info));
    return 0;
}
