// The tool's readers of device files: the input is a file in any format the
// tool takes (the content decides: sysfs layout, capture, lsusb text, hex
// dump, C arrays, UTF-16 text), read with and without --approximate and a
// pick. A reader must stay inside its bytes and end with a device or a
// message; a device it returns must pass the sysfs checks and build the
// simulated device's descriptor data.
#include "device_import.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 20) {
        return 0;
    }
    const cbsim::Bytes bytes(data, data + size);
    for (int variant = 0; variant < 3; ++variant) {
        cbsim::ImportOptions options;
        options.approximate = variant == 1;
        if (variant == 2) {
            options.pick.text = "2";
        }
        cbsim::ImportResult result = cbsim::ImportDeviceData(bytes, "fuzz", options);
        if (!result.device) {
            if (result.error.empty()) {
                std::fprintf(stderr, "fuzz: refused without a message\n");
                std::abort();
            }
            continue;
        }
        std::string error;
        if (!cbsim::ToDescriptorSet(*result.device, &error)) {
            std::fprintf(stderr, "fuzz: an imported device fails the sysfs checks: %s\n", error.c_str());
            std::abort();
        }
    }
    return 0;
}
