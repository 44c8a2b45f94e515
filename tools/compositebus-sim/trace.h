// The --trace lines: every IRP as it reaches a device object, as that
// device's dispatch routine returns and as its completion passes the device,
// with the URB of USB requests; one line each, indented by the nesting of
// IoCallDriver, with the virtual time and the IRP's number (its place among
// the IRPs the trace has shown, the same along its trip and in every run:
// never an address, so that a run of the driver image traces as one of the
// linked driver does).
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

// The trace as text lines, or one JSON object per line.
enum class TraceStyle { Text, Json };

class TraceFormatter {
public:
    // `nameOf` names a device object that is receiving an IRP (so it is
    // alive and may be looked at); the name is kept for the lines that
    // follow, when the object may already be deleted. `emit` receives the
    // lines in order, each once every name in it and in the lines before it
    // is known.
    TraceFormatter(std::function<DeviceName(PDEVICE_OBJECT)> nameOf,
                   std::function<void(const std::string&)> emit, TraceStyle style = TraceStyle::Text);

    void Add(const sim::TraceEvent& event);
    // Where a part of the run begins ("start", "step 2: traffic", "removal"),
    // at virtual time `time`.
    void Mark(const std::string& phase, int64_t time);
    // Emits the lines still held, a name not yet known as its `text`.
    void Flush();

private:
    struct Name {
        std::string text;
        std::function<std::optional<std::string>()> later;
        bool Known();
    };
    struct Line {
        std::shared_ptr<Name> name;  // null for a line that names no device
        std::function<std::string(const std::string& name)> render;
    };

    std::shared_ptr<Name> NameOf(PDEVICE_OBJECT device, bool alive);
    unsigned IrpNumber(uint64_t serial);
    void EmitKnown();
    void Emit(const Line& line);

    std::function<DeviceName(PDEVICE_OBJECT)> nameOf;
    std::function<void(const std::string&)> emit;
    TraceStyle style;
    std::map<PDEVICE_OBJECT, std::shared_ptr<Name>> names;
    std::map<uint64_t, unsigned> irpNumbers;
    std::map<unsigned, bool> dataShown;
    std::deque<Line> held;
};

}  // namespace cbsim
