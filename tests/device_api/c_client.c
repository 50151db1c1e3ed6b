/* A plain C program on the public header and the shared library: it must compile as C11 and
 * link with nothing but libInkwiseLib.so. Without a pad every request answers 9. */
#include "InkwiseDevice.h"

#include <stdio.h>
#include <string.h>

static int on_touch(TOUCH_INFO info) { return info.x; }

int main(void) {
    char text[64];
    DEVICE_INFO info;
    GetErrorMessage(13, text);
    if (strcmp(text, "Timeout!") != 0) {
        fprintf(stderr, "GetErrorMessage(13) gave \"%s\"\n", text);
        return 1;
    }
    if (RegisterTouchInfoCallBack(on_touch) != 0 || UnregisterTouchInfoCallBack(on_touch) != 0) return 1;
    memset(&info, 0, sizeof info);
    printf("GetDeviceInfo without a pad: %d\n", GetDeviceInfo(&info));
    return 0;
}
