// Readable names of objects, status codes and IRP functions for findings and
// traces.
#include "internal.h"

#include <atomic>
#include <cstdio>

namespace sim::detail {
namespace {

// Turns object pointers, status codes and IRP function codes into text. An object goes through a
// chain, first the installed hook, then the pool lookup, then its bare address, and the first
// non-empty answer wins. Codes are looked up in fixed lists and fall back to hexadecimal, so an
// unknown value still yields a usable string. The hook pointer is the one piece of state that
// changes here; it is atomic, so it can be replaced while other threads describe objects.
std::atomic<DescribeFunction> describeHook{nullptr};

// Pads to two digits, so 0x0E with prefix "IRP_MN_" gives "IRP_MN_0x0E". Prefix and digits share
// 32 bytes including the terminator; snprintf would cut off a longer result.
std::string HexByte(const char* prefix, unsigned value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%s0x%02X", prefix, value);
    return text;
}

}  // namespace

// Passing nullptr turns the hook off. A thread that has already loaded the old pointer may still
// call it after this returns, so the old function must stay callable.
void SetDescribeHook(DescribeFunction hook)
{
    describeHook.store(hook);
}

std::string Describe(const void* object)
{
    // Loaded once, so that the pointer tested is the pointer called even if SetDescribeHook runs
    // in between.
    if (DescribeFunction hook = describeHook.load()) {
        std::string text = hook(object);
        // An empty string means the hook has no name for this object, and the search goes on.
        if (!text.empty()) {
            return text;
        }
    }
    std::string block = DescribePoolBlock(object);
    if (!block.empty()) {
        return block;
    }
    char text[32];
    std::snprintf(text, sizeof text, "object %p", object);
    return text;
}

std::string StatusName(NTSTATUS status)
{
    switch (status) {
// Case label and text come from the same token, so they cannot drift apart. Two names with the
// same value would be duplicate case labels and fail to compile.
#define SIM_STATUS(name) \
    case name: return #name;
        SIM_STATUS(STATUS_SUCCESS)
        SIM_STATUS(STATUS_ABANDONED)
        SIM_STATUS(STATUS_USER_APC)
        SIM_STATUS(STATUS_ALERTED)
        SIM_STATUS(STATUS_TIMEOUT)
        SIM_STATUS(STATUS_PENDING)
        SIM_STATUS(STATUS_BUFFER_OVERFLOW)
        SIM_STATUS(STATUS_DEVICE_BUSY)
        SIM_STATUS(STATUS_NO_MORE_ENTRIES)
        SIM_STATUS(STATUS_UNSUCCESSFUL)
        SIM_STATUS(STATUS_NOT_IMPLEMENTED)
        SIM_STATUS(STATUS_INVALID_HANDLE)
        SIM_STATUS(STATUS_INVALID_PARAMETER)
        SIM_STATUS(STATUS_NO_SUCH_DEVICE)
        SIM_STATUS(STATUS_INVALID_DEVICE_REQUEST)
        SIM_STATUS(STATUS_MORE_PROCESSING_REQUIRED)
        SIM_STATUS(STATUS_NO_MEMORY)
        SIM_STATUS(STATUS_ACCESS_DENIED)
        SIM_STATUS(STATUS_BUFFER_TOO_SMALL)
        SIM_STATUS(STATUS_OBJECT_TYPE_MISMATCH)
        SIM_STATUS(STATUS_OBJECT_NAME_NOT_FOUND)
        SIM_STATUS(STATUS_OBJECT_NAME_COLLISION)
        SIM_STATUS(STATUS_DATA_ERROR)
        SIM_STATUS(STATUS_DELETE_PENDING)
        SIM_STATUS(STATUS_PROCEDURE_NOT_FOUND)
        SIM_STATUS(STATUS_INVALID_IMAGE_FORMAT)
        SIM_STATUS(STATUS_INSUFFICIENT_RESOURCES)
        SIM_STATUS(STATUS_DEVICE_DATA_ERROR)
        SIM_STATUS(STATUS_DEVICE_NOT_CONNECTED)
        SIM_STATUS(STATUS_DEVICE_POWER_FAILURE)
        SIM_STATUS(STATUS_IO_TIMEOUT)
        SIM_STATUS(STATUS_NOT_SUPPORTED)
        SIM_STATUS(STATUS_CANCELLED)
        SIM_STATUS(STATUS_INVALID_DEVICE_STATE)
        SIM_STATUS(STATUS_IO_DEVICE_ERROR)
        SIM_STATUS(STATUS_INVALID_BUFFER_SIZE)
        SIM_STATUS(STATUS_NOT_FOUND)
#undef SIM_STATUS
    }
    // Reached by any status without a case above. The cast to ULONG keeps the bit pattern of a
    // negative status: -1 prints as 0xFFFFFFFF.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", unsigned(ULONG(status)));
    return text;
}

std::string MajorName(UCHAR major)
{
    // Indexed by the major code itself, so the order of the entries must follow the numbering. A
    // missing entry would leave a null at the end, which the lookup below does not test for.
    static const char* const names[IRP_MJ_MAXIMUM_FUNCTION + 1] = {
        "IRP_MJ_CREATE",
        "IRP_MJ_CREATE_NAMED_PIPE",
        "IRP_MJ_CLOSE",
        "IRP_MJ_READ",
        "IRP_MJ_WRITE",
        "IRP_MJ_QUERY_INFORMATION",
        "IRP_MJ_SET_INFORMATION",
        "IRP_MJ_QUERY_EA",
        "IRP_MJ_SET_EA",
        "IRP_MJ_FLUSH_BUFFERS",
        "IRP_MJ_QUERY_VOLUME_INFORMATION",
        "IRP_MJ_SET_VOLUME_INFORMATION",
        "IRP_MJ_DIRECTORY_CONTROL",
        "IRP_MJ_FILE_SYSTEM_CONTROL",
        "IRP_MJ_DEVICE_CONTROL",
        "IRP_MJ_INTERNAL_DEVICE_CONTROL",
        "IRP_MJ_SHUTDOWN",
        "IRP_MJ_LOCK_CONTROL",
        "IRP_MJ_CLEANUP",
        "IRP_MJ_CREATE_MAILSLOT",
        "IRP_MJ_QUERY_SECURITY",
        "IRP_MJ_SET_SECURITY",
        "IRP_MJ_POWER",
        "IRP_MJ_SYSTEM_CONTROL",
        "IRP_MJ_DEVICE_CHANGE",
        "IRP_MJ_QUERY_QUOTA",
        "IRP_MJ_SET_QUOTA",
        "IRP_MJ_PNP",
    };
    if (major <= IRP_MJ_MAXIMUM_FUNCTION) {
        return names[major];
    }
    return HexByte("IRP_MJ_", major);
}

std::string MinorName(UCHAR major, UCHAR minor)
{
    // Minor codes are numbered separately for each major code: 2 is IRP_MN_REMOVE_DEVICE under
    // IRP_MJ_PNP but IRP_MN_SET_POWER under IRP_MJ_POWER.
    if (major == IRP_MJ_PNP) {
        static const char* const names[IRP_MN_SURPRISE_REMOVAL + 1] = {
            "IRP_MN_START_DEVICE",
            "IRP_MN_QUERY_REMOVE_DEVICE",
            "IRP_MN_REMOVE_DEVICE",
            "IRP_MN_CANCEL_REMOVE_DEVICE",
            "IRP_MN_STOP_DEVICE",
            "IRP_MN_QUERY_STOP_DEVICE",
            "IRP_MN_CANCEL_STOP_DEVICE",
            "IRP_MN_QUERY_DEVICE_RELATIONS",
            "IRP_MN_QUERY_INTERFACE",
            "IRP_MN_QUERY_CAPABILITIES",
            "IRP_MN_QUERY_RESOURCES",
            "IRP_MN_QUERY_RESOURCE_REQUIREMENTS",
            "IRP_MN_QUERY_DEVICE_TEXT",
            "IRP_MN_FILTER_RESOURCE_REQUIREMENTS",
            nullptr,  // 0x0E is not used
            "IRP_MN_READ_CONFIG",
            "IRP_MN_WRITE_CONFIG",
            "IRP_MN_EJECT",
            "IRP_MN_SET_LOCK",
            "IRP_MN_QUERY_ID",
            "IRP_MN_QUERY_PNP_DEVICE_STATE",
            "IRP_MN_QUERY_BUS_INFORMATION",
            "IRP_MN_DEVICE_USAGE_NOTIFICATION",
            "IRP_MN_SURPRISE_REMOVAL",
        };
        // The range test must come first, as it protects the array access. The null test catches
        // the gap at 0x0E, since a std::string must not be built from a null pointer.
        if (minor <= IRP_MN_SURPRISE_REMOVAL && names[minor]) {
            return names[minor];
        }
    } else if (major == IRP_MJ_POWER) {
        static const char* const names[IRP_MN_QUERY_POWER + 1] = {
            "IRP_MN_WAIT_WAKE",
            "IRP_MN_POWER_SEQUENCE",
            "IRP_MN_SET_POWER",
            "IRP_MN_QUERY_POWER",
        };
        if (minor <= IRP_MN_QUERY_POWER) {
            return names[minor];
        }
    }
    // Takes minor codes outside the two tables, the gap at 0x0E, and every minor code of other
    // major functions.
    return HexByte("IRP_MN_", minor);
}

}  // namespace sim::detail
