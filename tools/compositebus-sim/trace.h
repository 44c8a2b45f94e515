// The --trace lines: every IRP as it reaches a device object, as that
// device's dispatch routine returns and as its completion passes the device,
// with the URB of USB requests; one line each, indented by the nesting of
// IoCallDriver.
#pragma once

#include "simkernel/sim.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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

// How the trace names a device object: `text`, or, when `later` is set, the
// name `later` gives once it is known (until then `text` stands for it).
struct DeviceName {
    std::string text;
    std::function<std::optional<std::string>()> later;
};

class TraceFormatter {
public:
    // `nameOf` names a device object that is receiving an IRP (so it is
    // alive and may be looked at); the name is kept for the lines that
    // follow, when the object may already be deleted. `emit` receives the
    // lines in order, each once every name in it and in the lines before it
    // is known.
    TraceFormatter(std::function<DeviceName(PDEVICE_OBJECT)> nameOf,
                   std::function<void(const std::string&)> emit);

    void Add(const sim::TraceEvent& event);
    // Emits the lines still held, a name not yet known as its `text`.
    void Flush();

private:
    struct Name {
        std::string text;
        std::function<std::optional<std::string>()> later;
        bool Known();
    };
    struct Line {
        std::string before;
        std::shared_ptr<Name> name;
        std::string after;
    };

    std::shared_ptr<Name> NameOf(PDEVICE_OBJECT device, bool alive);
    void EmitKnown();
    void Emit(const Line& line);

    std::function<DeviceName(PDEVICE_OBJECT)> nameOf;
    std::function<void(const std::string&)> emit;
    std::map<PDEVICE_OBJECT, std::shared_ptr<Name>> names;
    std::deque<Line> held;
};

}  // namespace cbsim
