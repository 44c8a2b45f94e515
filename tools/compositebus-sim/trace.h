// The --trace lines: every IRP as it reaches a device object, as that
// device's dispatch routine returns and as its completion passes the device,
// with the URB of USB requests; one line each, indented by the nesting of
// IoCallDriver.
#pragma once

#include "simkernel/sim.h"

#include <functional>
#include <map>
#include <string>

namespace cbsim {

// Names of URB functions and USBD status codes ("URB_FUNCTION_SELECT_INTERFACE",
// "USBD_STATUS_STALL_PID"; the hex value when the code has no name).
std::string UrbFunctionName(USHORT function);
std::string UsbdStatusName(USBD_STATUS status);

// What a URB asks for, from the fields of its function that lie inside its
// header's Length: "URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE type 0x02 index 0
// length 9".
std::string DescribeUrb(const URB& urb);

class TraceFormatter {
public:
    // `nameOf` names a device object that is receiving an IRP (so it is
    // alive and may be looked at); the name is kept for the lines that
    // follow, when the object may already be deleted.
    explicit TraceFormatter(std::function<std::string(PDEVICE_OBJECT)> nameOf);

    std::string Format(const sim::TraceEvent& event);

private:
    std::string NameOf(PDEVICE_OBJECT device, bool alive);

    std::function<std::string(PDEVICE_OBJECT)> nameOf;
    std::map<PDEVICE_OBJECT, std::string> names;
};

}  // namespace cbsim
