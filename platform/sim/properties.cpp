// The Plug and Play manager's services to drivers: device properties of PDOs
// and requests to query device relations again.
//
// IoGetDeviceProperty: a property that was never set fails with
// STATUS_OBJECT_NAME_NOT_FOUND, as Windows fails a property whose registry
// value is absent; a DeviceProperty outside the enumeration fails with
// STATUS_INVALID_PARAMETER_2.
#include "internal.h"
#include "simkernel/registry.h"

#include <cstring>
#include <map>
#include <mutex>

namespace sim::detail {
namespace {

// Keeps the property bytes that drivers read back for a device, and a log of their requests to
// query device relations again. One mutex guards both: the setters store raw bytes under a pair of
// device and property number, and IoGetDeviceProperty copies them out. IoInvalidateDeviceRelations
// appends to the log, then calls up to two hooks with the lock released. Whether a device counts
// as a PDO is settled by the registry's records, so SetDeviceProperty declares its device there
// before storing.
struct Properties {
    std::mutex lock;  // guards everything below
    std::map<std::pair<PDEVICE_OBJECT, int>, std::vector<uint8_t>> values;
    std::vector<RelationInvalidation> invalidations;
    InvalidationHook managerHook;
    InvalidationHook hook;
};

// Allocated on first use and never freed, so a call made while static destructors run still finds
// a live mutex.
Properties& State()
{
    static Properties* properties = new Properties;
    return *properties;
}

// Upper bound of the range check in IoGetDeviceProperty; a property numbered above it is refused
// there even if a setter stored it.
constexpr int kLastProperty = DevicePropertyRemovalPolicy;

}  // namespace

void ResetProperties()
{
    std::lock_guard<std::mutex> guard(State().lock);
    State().values.clear();
}

void ForgetDeviceProperties(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> guard(State().lock);
    auto& values = State().values;
    for (auto it = values.begin(); it != values.end();) {
        // The map is ordered by device first, but the walk checks each entry; erase returns the
        // next iterator because the erased one is no longer valid.
        it = it->first.first == device ? values.erase(it) : std::next(it);
    }
}

void ResetInvalidations()
{
    std::lock_guard<std::mutex> guard(State().lock);
    State().invalidations.clear();
    // A hook a test left in place does not outlive its machine.
    State().hook = nullptr;
}

// Kept in a separate slot from the hook of SetInvalidationHook, so both can be installed at once
// and ResetInvalidations clears only the other one.
void SetManagerInvalidationHook(std::function<void(PDEVICE_OBJECT, DEVICE_RELATION_TYPE)> hook)
{
    std::lock_guard<std::mutex> guard(State().lock);
    State().managerHook = std::move(hook);
}

}  // namespace sim::detail

using namespace sim::detail;

NTSTATUS NTAPI IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject,
                                   DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                   PVOID PropertyBuffer, PULONG ResultLength)
{
    KIRQL irql = CurrentThread().irql;
    if (irql != PASSIVE_LEVEL) {
        sim::Report(sim::rule::PassiveLevelOnly, DeviceObject,
                    "IoGetDeviceProperty called at IRQL " + std::to_string(irql) +
                        "; it runs at PASSIVE_LEVEL only");
    }
    // A null buffer is accepted with length 0, which lets a driver ask for the size first.
    if (ResultLength == nullptr || (PropertyBuffer == nullptr && BufferLength != 0)) {
        sim::Report(sim::rule::BadParameter, DeviceObject,
                    "IoGetDeviceProperty without ResultLength or with a length but no buffer");
        return STATUS_INVALID_PARAMETER;
    }
    // Takes and releases the registry lock, so it has to stay ahead of the properties lock to keep
    // the two from nesting.
    if (!IsKnownPdo(DeviceObject)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (int(DeviceProperty) < 0 || int(DeviceProperty) > kLastProperty) {
        return STATUS_INVALID_PARAMETER_2;
    }
    // The value is copied out so that the driver's buffer is written after the lock is released.
    std::vector<uint8_t> value;
    {
        std::lock_guard<std::mutex> guard(State().lock);
        auto it = State().values.find({DeviceObject, int(DeviceProperty)});
        if (it == State().values.end()) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        value = it->second;
    }
    *ResultLength = ULONG(value.size());
    // The length is already stored here, so the caller learns what to allocate. A stored string of
    // three characters takes 8 bytes: a call with length 0 gets 8 and this status, and a second
    // call with 8 bytes succeeds.
    if (value.size() > BufferLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (!value.empty()) {
        std::memcpy(PropertyBuffer, value.data(), value.size());
    }
    return STATUS_SUCCESS;
}

VOID NTAPI IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type)
{
    KIRQL irql = CurrentThread().irql;
    if (irql > DISPATCH_LEVEL) {
        sim::Report(sim::rule::BadIrql, DeviceObject,
                    "IoInvalidateDeviceRelations called at IRQL " + std::to_string(irql) +
                        "; at most DISPATCH_LEVEL is allowed");
    }
    if (DeviceObject == nullptr) {
        sim::Report(sim::rule::BadParameter, nullptr, "IoInvalidateDeviceRelations without a device");
        return;
    }
    // Both hooks are copied under the lock and called after it is released. The mutex is not
    // recursive, so a hook that read the log or invalidated again would otherwise deadlock.
    sim::InvalidationHook managerHook;
    sim::InvalidationHook hook;
    {
        std::lock_guard<std::mutex> guard(State().lock);
        // Logged before the hooks run, so a hook that reads the log finds its own request in it.
        State().invalidations.push_back({DeviceObject, Type});
        managerHook = State().managerHook;
        hook = State().hook;
    }
    if (managerHook) {
        managerHook(DeviceObject, Type);
    }
    if (hook) {
        hook(DeviceObject, Type);
    }
}

namespace sim {

void SetDeviceProperty(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, const void* data,
                       size_t size)
{
    // Makes the device pass IsKnownPdo, without which IoGetDeviceProperty would refuse it before
    // looking for the value.
    DeclarePdo(pdo);
    auto bytes = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> guard(State().lock);
    State().values[{pdo, int(property)}] = std::vector<uint8_t>(bytes, bytes + size);
}

void SetDevicePropertyString(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property,
                             const std::u16string& text)
{
    // The size counts the terminator that c_str supplies: "ab" is stored as 6 bytes.
    SetDeviceProperty(pdo, property, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
}

void SetDevicePropertyMultiString(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property,
                                  const std::vector<std::u16string>& strings)
{
    std::u16string joined;
    for (const std::u16string& text : strings) {
        joined += text;
        joined += u'\0';
    }
    // The extra terminator closes the list: "a" and "bc" become 6 characters, 12 bytes, and an
    // empty list becomes one terminator, 2 bytes.
    joined += u'\0';
    SetDeviceProperty(pdo, property, joined.data(), joined.size() * sizeof(WCHAR));
}

// The device stays declared, so a later read fails for the missing property and not for an unknown
// device.
void ClearDeviceProperty(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property)
{
    std::lock_guard<std::mutex> guard(State().lock);
    State().values.erase({pdo, int(property)});
}

std::vector<RelationInvalidation> RelationInvalidations()
{
    std::lock_guard<std::mutex> guard(State().lock);
    return State().invalidations;
}

std::vector<RelationInvalidation> TakeRelationInvalidations()
{
    std::lock_guard<std::mutex> guard(State().lock);
    std::vector<RelationInvalidation> taken;
    // Reading and emptying happen under one lock, so a request logged by another thread lands
    // either in this result or in the next.
    taken.swap(State().invalidations);
    return taken;
}

void SetInvalidationHook(InvalidationHook hook)
{
    std::lock_guard<std::mutex> guard(State().lock);
    State().hook = std::move(hook);
}

}  // namespace sim
