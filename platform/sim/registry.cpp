// Registry: the device and driver keys of PDOs, their handles, value writes
// and the table-driven query of the run-time library. The boot, leak-check
// and shutdown hooks also reset and check the Plug and Play manager's other
// records (properties.cpp, errorlog.cpp).
//
// Only keys opened by handle exist: RtlQueryRegistryValues supports
// RTL_REGISTRY_HANDLE alone and fails every other RelativeTo with
// STATUS_NOT_SUPPORTED; keys have no subkeys, so RTL_QUERY_REGISTRY_SUBKEY
// entries fail the same way. REG_EXPAND_SZ data is passed as REG_SZ
// unchanged (there is no environment to expand from).
#include "driver_stack.h"
#include "internal.h"
#include "simkernel/registry.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace sim::detail {
namespace {

// Simulates two registry keys per device, one for the device and one for its driver, in memory.
// Drivers reach them through handles: IoOpenDeviceRegistryKey creates a handle with its mapped
// access rights, ZwSetValueKey and RtlQueryRegistryValues look it up and check those rights, and
// ZwClose removes it. Functions in sim read and write the same keys by device, with no handle or
// access check. One mutex guards all records; it is released before driver routines run, so a
// query works on copies. LeakCheckRegistry must run before a reset, which drops the open handles.
struct Value {
    std::u16string name;
    ULONG type;
    std::vector<uint8_t> data;
};

struct Key {
    std::vector<Value> values;  // in creation order
};

// A record can exist without being declared: opening a key of a device known by its flag alone
// creates one. IsKnownPdo therefore tests the flag and not mere presence.
struct DeviceRecord {
    bool declared = false;
    std::shared_ptr<Key> deviceKey;
    std::shared_ptr<Key> driverKey;
};

// Holds a share of the key, so the key outlives its DeviceRecord for as long as a handle, or a
// copy of this struct, refers to it.
struct OpenKey {
    std::shared_ptr<Key> key;
    ACCESS_MASK access;
    PDEVICE_OBJECT device;
    ULONG keyType;
};

struct Registry {
    std::mutex lock;  // guards everything below
    std::map<PDEVICE_OBJECT, DeviceRecord> devices;
    std::map<HANDLE, OpenKey> handles;
    uintptr_t nextHandle = 0;
};

// Lives as long as the process: simulated threads may still be closing
// handles while static destructors run.
Registry& State()
{
    static Registry* registry = new Registry;
    return *registry;
}

constexpr ULONG kQueryTag = MakeTag("RtlQ");

// Generic rights, mapped onto the key rights as the object manager maps them.
constexpr ACCESS_MASK GENERIC_READ_ACCESS = 0x80000000u;
constexpr ACCESS_MASK GENERIC_WRITE_ACCESS = 0x40000000u;
constexpr ACCESS_MASK GENERIC_EXECUTE_ACCESS = 0x20000000u;
constexpr ACCESS_MASK GENERIC_ALL_ACCESS = 0x10000000u;
constexpr ACCESS_MASK MAXIMUM_ALLOWED_ACCESS = 0x02000000u;

ACCESS_MASK MapGenericAccess(ACCESS_MASK access)
{
    // Drops the four generic bits and the maximum-allowed bit, which have no meaning in later
    // checks; specific rights pass through. A request of 0 stays 0, so the handle opens but can
    // neither query nor set values.
    ACCESS_MASK mapped = access & 0x0FFFFFFFu & ~MAXIMUM_ALLOWED_ACCESS;
    if (access & (GENERIC_READ_ACCESS | GENERIC_EXECUTE_ACCESS)) {
        mapped |= KEY_READ;
    }
    if (access & GENERIC_WRITE_ACCESS) {
        mapped |= KEY_WRITE;
    }
    if (access & (GENERIC_ALL_ACCESS | MAXIMUM_ALLOWED_ACCESS)) {
        mapped |= KEY_ALL_ACCESS;
    }
    return mapped;
}

// Value names compare as Windows compares them: upper-cased. The fold covers
// ASCII and Latin-1, which is what drivers name their values with.
char16_t Fold(char16_t c)
{
    if (c >= u'a' && c <= u'z') {
        return char16_t(c - 32);
    }
    // 0xE0 to 0xFE lie 32 above their capitals, so 0xE9 folds to 0xC9. 0xF7 is the division sign,
    // not a letter, and 0xFF is left out because its capital lies outside Latin-1.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) {
        return char16_t(c - 32);
    }
    return c;
}

bool SameName(const std::u16string& a, const std::u16string& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (Fold(a[i]) != Fold(b[i])) {
            return false;
        }
    }
    return true;
}

// KeyOf and KeyTypeName take any type other than the device key for the driver key, so
// IoOpenDeviceRegistryKey has to ask this first.
bool ValidKeyType(ULONG keyType)
{
    return keyType == PLUGPLAY_REGKEY_DEVICE || keyType == PLUGPLAY_REGKEY_DRIVER;
}

const char* KeyTypeName(ULONG keyType)
{
    return keyType == PLUGPLAY_REGKEY_DEVICE ? "device key" : "driver key";
}

// Registry lock held.
std::shared_ptr<Key>& KeyOf(DeviceRecord& record, ULONG keyType)
{
    std::shared_ptr<Key>& key =
        keyType == PLUGPLAY_REGKEY_DEVICE ? record.deviceKey : record.driverKey;
    // Keys come into being on first use, so even a read through here can create an empty one.
    // Callers may dereference the result without a null check.
    if (!key) {
        key = std::make_shared<Key>();
    }
    return key;
}

// The pointer leads into the key's vector: it is valid only while the registry lock is held and no
// value is added or erased.
Value* FindValue(Key& key, const std::u16string& name)
{
    for (Value& value : key.values) {
        if (SameName(value.name, name)) {
            return &value;
        }
    }
    return nullptr;
}

// Registry lock held.
void StoreValue(Key& key, const std::u16string& name, ULONG type, const void* data, size_t size)
{
    auto bytes = static_cast<const uint8_t*>(data);
    // Copied before the lookup, so the old data is still intact if source and target are the same
    // bytes.
    std::vector<uint8_t> copy(bytes, bytes + size);
    // An existing value keeps its place in the order and its first spelling; only type and data
    // change. Storing "foo" over "Foo" leaves the name "Foo".
    if (Value* value = FindValue(key, name)) {
        value->type = type;
        value->data = std::move(copy);
        return;
    }
    key.values.push_back(Value{name, type, std::move(copy)});
}

std::string HandleText(HANDLE handle)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%zx", size_t(uintptr_t(handle)));
    return text;
}

void RequirePassive(const char* routine)
{
    CheckPassiveRoutineOutsideSetPower(routine);
    KIRQL irql = CurrentThread().irql;
    if (irql != PASSIVE_LEVEL) {
        // Zw routines are reported under a different rule name from the Io and Rtl ones, told
        // apart by the first letter. There is no return value, so callers carry on with their own
        // checks.
        Report(rule::PassiveLevelOnly,
               routine[0] == 'Z' ? "IrqlZwPassive" : "IrqlIoRtlZwPassive", nullptr,
               std::string(routine) + " called at IRQL " + std::to_string(irql) +
                   "; it runs at PASSIVE_LEVEL only");
    }
}

// Looks up a handle; reports a bad one. Registry lock not held.
bool FindHandle(HANDLE handle, const char* routine, OpenKey* found)
{
    Registry& registry = State();
    {
        // The scope ends before the report below. On success the caller gets a copy, which stays
        // usable if another thread closes the handle meanwhile.
        std::lock_guard<std::mutex> guard(registry.lock);
        auto it = registry.handles.find(handle);
        if (it != registry.handles.end()) {
            *found = it->second;
            return true;
        }
    }
    Report(rule::BadParameter, handle,
           std::string(routine) + " with handle " + HandleText(handle) +
               ", which is not an open registry key");
    return false;
}

// The length of a zero-terminated wide string in bytes, terminator included.
ULONG MeasureString(const WCHAR* text)
{
    size_t characters = 0;
    while (text[characters] != 0) {
        ++characters;
    }
    return ULONG((characters + 1) * sizeof(WCHAR));
}

// Gives the size in bytes up to and including the list's closing terminator. For "ab", 0, 0 the
// walk passes the string and its terminator to position 3, finds 0 there and returns 8; an empty
// list gives 2.
ULONG MeasureMultiString(const WCHAR* text)
{
    size_t position = 0;
    for (;;) {
        if (text[position] == 0) {
            return ULONG((position + 1) * sizeof(WCHAR));
        }
        while (text[position] != 0) {
            ++position;
        }
        ++position;  // past this string's terminator, onto the next string or the end
    }
}

// One value as the query hands it on: a copy, so that no lock is held while
// the caller's routine runs, padded with zeros so that a string without its
// terminator still ends inside the copy.
struct Delivery {
    std::u16string name;  // the name the routine is told
    ULONG type;
    std::vector<uint8_t> data;
    ULONG length;  // the value's own length, without the padding
};

Delivery MakeDelivery(const std::u16string& name, ULONG type, const void* data, ULONG length)
{
    Delivery delivery{name, type, {}, length};
    auto bytes = static_cast<const uint8_t*>(data);
    delivery.data.assign(bytes, bytes + length);
    // The padding is two zero characters beyond the value's bytes, while length keeps the real
    // size that routines are told.
    delivery.data.resize(size_t(length) + 2 * sizeof(WCHAR), 0);
    return delivery;
}

// Stores a value straight into the memory EntryContext points to, in one of three layouts: a
// UNICODE_STRING for text, the bare bytes for data of up to 4 bytes, or a buffer that announces
// its own size for anything larger.
NTSTATUS StoreDirect(const RTL_QUERY_REGISTRY_TABLE& entry, ULONG type, const uint8_t* data,
                     ULONG length)
{
    if (entry.EntryContext == nullptr) {
        Report(rule::BadParameter, &entry,
               "RtlQueryRegistryValues: RTL_QUERY_REGISTRY_DIRECT entry without EntryContext");
        return STATUS_INVALID_PARAMETER;
    }
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
        // The text with exactly one terminator added when the data lacks it.
        ULONG textBytes = length & ~ULONG(1);
        auto text = reinterpret_cast<const WCHAR*>(data);
        // "ab" stored as 6 bytes with its terminator or as 4 without gives textBytes 4 and needed
        // 6 either way. A REG_MULTI_SZ loses only its last terminator here and gets it back below.
        if (textBytes >= sizeof(WCHAR) && text[textBytes / sizeof(WCHAR) - 1] == 0) {
            textBytes -= sizeof(WCHAR);
        }
        ULONG needed = textBytes + sizeof(WCHAR);
        // UNICODE_STRING counts bytes in 16 bits, and 0xFFFE is the largest even count; a larger
        // one would be cut short by the USHORT casts.
        if (needed > 0xFFFE) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        auto string = static_cast<PUNICODE_STRING>(entry.EntryContext);
        // A null Buffer asks for an allocation of the exact size. It is not freed here: the driver
        // receives the pointer and with it the duty to free the pool memory.
        if (string->Buffer == nullptr) {
            string->Buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, needed, kQueryTag));
            if (string->Buffer == nullptr) {
                return STATUS_NO_MEMORY;
            }
            string->MaximumLength = USHORT(needed);
        } else if (string->MaximumLength < needed) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(string->Buffer, data, textBytes);
        string->Buffer[textBytes / sizeof(WCHAR)] = 0;
        // Length leaves out the terminator just written, as is usual for a UNICODE_STRING.
        string->Length = USHORT(textBytes);
        return STATUS_SUCCESS;
    }
    // No size is read from the target in this case, so it must have room for the data. Data
    // shorter than 4 bytes leaves the remaining bytes as they were.
    if (length <= sizeof(ULONG)) {
        std::memcpy(entry.EntryContext, data, length);
        return STATUS_SUCCESS;
    }
    // Larger data: the buffer opens with its size; negative asks for the
    // data alone, positive for length and type ahead of the data.
    auto buffer = static_cast<uint8_t*>(entry.EntryContext);
    LONG header;
    // Read with memcpy because the buffer need not be aligned for a LONG. It must happen before
    // any store, since the data or the record overwrites these bytes.
    std::memcpy(&header, buffer, sizeof header);
    if (header < 0) {
        // A header of -16 admits up to 16 bytes. Widening to 64 bits first keeps the negation of
        // the lowest LONG from overflowing.
        if (ULONG(-int64_t(header)) < length) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(buffer, data, length);
        return STATUS_SUCCESS;
    }
    // Length and type take 8 bytes ahead of the data, so a header of 16 admits 8 bytes of data,
    // and a header of 0 fails here.
    if (ULONG(header) < length + 2 * sizeof(ULONG)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    ULONG record[2] = {length, type};
    std::memcpy(buffer, record, sizeof record);
    std::memcpy(buffer + sizeof record, data, length);
    return STATUS_SUCCESS;
}

// Type, data and length are passed apart from the delivery because a REG_MULTI_SZ is handed over
// piece by piece. The pointers lead into the delivery's copy, so a routine that writes through
// them does not change the stored value.
NTSTATUS CallRoutine(const RTL_QUERY_REGISTRY_TABLE& entry, Delivery& delivery, ULONG type,
                     uint8_t* data, ULONG length, PVOID context)
{
    return detail::CallDriverRoutine(entry.QueryRoutine, reinterpret_cast<PWSTR>(&delivery.name[0]), type,
                                     PVOID(data), length, context, entry.EntryContext);
}

// Hands one value to an entry: to its routine (REG_MULTI_SZ one string at a
// time unless NOEXPAND), or stored through EntryContext for DIRECT.
NTSTATUS Deliver(const RTL_QUERY_REGISTRY_TABLE& entry, Delivery& delivery, PVOID context)
{
    ULONG type = delivery.type;
    uint8_t* data = delivery.data.data();
    ULONG length = delivery.length;
    bool expand = (entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND) == 0;
    // Decided before any expansion, so StoreDirect sees the value's own type and a REG_MULTI_SZ
    // arrives whole.
    if (entry.Flags & RTL_QUERY_REGISTRY_DIRECT) {
        return StoreDirect(entry, type, data, length);
    }
    if (type == REG_EXPAND_SZ && expand) {
        type = REG_SZ;
    }
    if (type != REG_MULTI_SZ || !expand) {
        return CallRoutine(entry, delivery, type, data, length, context);
    }
    // One call per string, each as REG_SZ with its terminator; the walk
    // stays inside the value's own bytes.
    ULONG characters = length / sizeof(WCHAR);
    auto text = reinterpret_cast<WCHAR*>(data);
    ULONG position = 0;
    // For "ab", 0, "c", 0, 0 (12 bytes, 6 characters) the routine is called with "ab" and 6 bytes,
    // then with "c" and 4 bytes; position 5 holds 0 and ends the walk. An empty list makes no call
    // and succeeds.
    while (position < characters && text[position] != 0) {
        ULONG end = position;
        while (end < characters && text[end] != 0) {
            ++end;
        }
        // When the last string lacks its terminator, end stops at characters, and the one counted
        // here comes from the padding.
        ULONG bytes = (end - position + 1) * sizeof(WCHAR);
        NTSTATUS status = CallRoutine(entry, delivery, REG_SZ,
                                      reinterpret_cast<uint8_t*>(text + position), bytes, context);
        // A failing routine ends the walk, so the remaining strings are not delivered.
        if (!NT_SUCCESS(status)) {
            return status;
        }
        position = end + 1;
    }
    return STATUS_SUCCESS;
}

// The snapshot of one named value, or of every value for an entry without a
// name. Registry lock not held.
std::vector<Delivery> Snapshot(const std::shared_ptr<Key>& key, const WCHAR* name)
{
    std::vector<Delivery> found;
    std::lock_guard<std::mutex> guard(State().lock);
    // A null name takes all values in creation order. The result is empty both for a missing name
    // and for a key without values.
    if (name == nullptr) {
        for (const Value& value : key->values) {
            found.push_back(MakeDelivery(value.name, value.type, value.data.data(),
                                         ULONG(value.data.size())));
        }
        return found;
    }
    if (Value* value = FindValue(*key, name)) {
        // The routine is told the entry's own name.
        found.push_back(
            MakeDelivery(name, value->type, value->data.data(), ULONG(value->data.size())));
    }
    return found;
}

// Searches again by name, because the lock was free while the routine ran and the value may have
// moved or gone. A missing value is ignored.
void DeleteValue(const std::shared_ptr<Key>& key, const std::u16string& name)
{
    std::lock_guard<std::mutex> guard(State().lock);
    auto& values = key->values;
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (SameName(it->name, name)) {
            values.erase(it);
            return;
        }
    }
}

// Runs one table entry: refuses malformed ones, snapshots the values, then delivers them with no
// lock held, so a routine may itself call the registry. Without a value it turns to the entry's
// default, and after that to the REQUIRED flag.
NTSTATUS QueryEntry(const std::shared_ptr<Key>& key, const RTL_QUERY_REGISTRY_TABLE& entry,
                    PVOID context)
{
    if (entry.Flags & RTL_QUERY_REGISTRY_SUBKEY) {
        return STATUS_NOT_SUPPORTED;
    }
    bool direct = (entry.Flags & RTL_QUERY_REGISTRY_DIRECT) != 0;
    if (entry.QueryRoutine == nullptr && !direct) {
        if (entry.Flags & RTL_QUERY_REGISTRY_TOPKEY) {
            return STATUS_SUCCESS;  // already at the top: there are no subkeys
        }
        Report(rule::BadParameter, &entry,
               "RtlQueryRegistryValues: entry with neither a QueryRoutine nor "
               "RTL_QUERY_REGISTRY_DIRECT");
        return STATUS_INVALID_PARAMETER;
    }
    if (entry.Name == nullptr && direct) {
        Report(rule::BadParameter, &entry,
               "RtlQueryRegistryValues: RTL_QUERY_REGISTRY_DIRECT entry without a Name");
        return STATUS_INVALID_PARAMETER;
    }
    // The routine is called once with no name, type REG_NONE and no data; the key is not read at
    // all.
    if (entry.Name == nullptr && (entry.Flags & RTL_QUERY_REGISTRY_NOVALUE)) {
        return detail::CallDriverRoutine(entry.QueryRoutine, nullptr, REG_NONE, nullptr, 0, context,
                                         entry.EntryContext);
    }

    std::vector<Delivery> values = Snapshot(key, entry.Name);
    if (values.empty()) {
        // A default wins over REQUIRED: the missing value counts as a failure only when
        // DefaultType is REG_NONE. Entries without a name have no default, as there would be no
        // name to report.
        if (entry.Name != nullptr && entry.DefaultType != REG_NONE) {
            ULONG length = entry.DefaultLength;
            auto defaultText = static_cast<const WCHAR*>(entry.DefaultData);
            // Length 0 means the text is to be measured up to its terminator. Other types keep 0
            // and deliver an empty value.
            if (length == 0 && defaultText != nullptr) {
                if (entry.DefaultType == REG_SZ || entry.DefaultType == REG_EXPAND_SZ) {
                    length = MeasureString(defaultText);
                } else if (entry.DefaultType == REG_MULTI_SZ) {
                    length = MeasureMultiString(defaultText);
                }
            }
            // Keeps MakeDelivery from reading through a null pointer when a length was given
            // without data.
            if (entry.DefaultData == nullptr) {
                length = 0;
            }
            Delivery fallback =
                MakeDelivery(entry.Name, entry.DefaultType, entry.DefaultData, length);
            return Deliver(entry, fallback, context);
        }
        return (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED) ? STATUS_OBJECT_NAME_NOT_FOUND
                                                           : STATUS_SUCCESS;
    }
    for (Delivery& value : values) {
        NTSTATUS status = Deliver(entry, value, context);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // Reached only after a successful delivery, so a value whose routine failed stays in the
        // key. Defaults return earlier and delete nothing.
        if (entry.Flags & RTL_QUERY_REGISTRY_DELETE) {
            DeleteValue(key, value.name);
        }
    }
    return STATUS_SUCCESS;
}

}  // namespace

size_t OpenRegistryHandles()
{
    std::lock_guard<std::mutex> guard(State().lock);
    return State().handles.size();
}

// Accepts a device declared through the test interface or one flagged as enumerated by a bus. The
// declaration is tried first, so the device's memory is read only for undeclared ones.
bool IsKnownPdo(PDEVICE_OBJECT device)
{
    if (device == nullptr) {
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(State().lock);
        auto it = State().devices.find(device);
        if (it != State().devices.end() && it->second.declared) {
            return true;
        }
    }
    return (device->Flags & DO_BUS_ENUMERATED_DEVICE) != 0;
}

// Keeps a later device at the same address from inheriting old keys. Handles still open hold their
// own share of the key and go on working until closed.
void ForgetDeviceRegistry(PDEVICE_OBJECT device)
{
    {
        std::lock_guard<std::mutex> guard(State().lock);
        State().devices.erase(device);
    }
    ForgetDeviceProperties(device);
}

namespace {
void ResetRegistry()
{
    {
        std::lock_guard<std::mutex> guard(State().lock);
        State().devices.clear();
        State().handles.clear();
        // Numbering may restart because the handle table was emptied under the same lock; the next
        // handle is 0x80000004 again.
        State().nextHandle = 0;
    }
    // These take locks of their own, so they are called after the registry lock is released.
    ResetProperties();
    ResetInvalidations();
    ResetErrorLog();
}
}  // namespace

void BootRegistry()
{
    ResetRegistry();
}

void LeakCheckRegistry()
{
    std::vector<std::pair<HANDLE, OpenKey>> open;
    {
        std::lock_guard<std::mutex> guard(State().lock);
        // The handles are moved out under the lock and reported afterwards. HandleText and
        // KeyTypeName work on the copies, so the reports need no lock, and clearing the table
        // means a second check does not repeat them.
        open.assign(State().handles.begin(), State().handles.end());
        State().handles.clear();
    }
    for (const auto& [handle, key] : open) {
        char device[32];
        std::snprintf(device, sizeof device, "%p", static_cast<void*>(key.device));
        Report(rule::HandleLeak, handle,
               "registry handle " + HandleText(handle) + " (" + KeyTypeName(key.keyType) +
                   " of PDO " + device + ") was never closed");
    }
    LeakCheckErrorLog();
}

void ShutdownRegistry()
{
    ResetRegistry();
    // Only here, not at Boot: a module that boots before this one may
    // install its hook as it boots.
    SetInvalidationHook(nullptr);
}

}  // namespace sim::detail

// ---------------------------------------------------------------------------
// Kernel routines.
using namespace sim::detail;

// Refuses bad arguments before touching any state, then creates the key if needed and a fresh
// handle to it. Handles opened for the same device and type share one key, so a write through one
// is seen through the others.
NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                       ACCESS_MASK DesiredAccess, PHANDLE DeviceRegKey)
{
    RequirePassive("IoOpenDeviceRegistryKey");
    if (DeviceRegKey == nullptr) {
        sim::Report(sim::rule::BadParameter, DeviceObject,
                    "IoOpenDeviceRegistryKey without a place for the handle");
        return STATUS_INVALID_PARAMETER;
    }
    if (!ValidKeyType(DevInstKeyType)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!IsKnownPdo(DeviceObject)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    Registry& registry = State();
    std::lock_guard<std::mutex> guard(registry.lock);
    std::shared_ptr<Key> key = KeyOf(registry.devices[DeviceObject], DevInstKeyType);
    // Kernel handles are multiples of 4 with the top bit set; each is used once.
    registry.nextHandle += 4;
    auto handle = reinterpret_cast<HANDLE>(uintptr_t(0x80000000u) + registry.nextHandle);
    // The rights are mapped once, here; later calls test the stored mask against KEY_SET_VALUE or
    // KEY_QUERY_VALUE.
    registry.handles[handle] =
        OpenKey{key, MapGenericAccess(DesiredAccess), DeviceObject, DevInstKeyType};
    *DeviceRegKey = handle;
    // Done with the lock still held: ZwClose needs the same lock, so it cannot forget the handle
    // before it is noted.
    NoteFrameResource(FrameResource::RegistryHandle, handle);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI ZwClose(HANDLE Handle)
{
    RequirePassive("ZwClose");
    {
        std::lock_guard<std::mutex> guard(State().lock);
        // Lookup and removal are one step, so when two threads close the same handle, one succeeds
        // and the other is reported. The key and its values remain with the device record.
        if (State().handles.erase(Handle) == 1) {
            ForgetFrameResource(FrameResource::RegistryHandle, Handle);
            return STATUS_SUCCESS;
        }
    }
    sim::Report(sim::rule::BadParameter, Handle,
                "ZwClose of handle " + HandleText(Handle) + ", which is not open");
    return STATUS_INVALID_HANDLE;
}

NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex,
                             ULONG Type, PVOID Data, ULONG DataSize)
{
    RequirePassive("ZwSetValueKey");
    OpenKey key;
    if (!FindHandle(KeyHandle, "ZwSetValueKey", &key)) {
        return STATUS_INVALID_HANDLE;
    }
    // Length is in bytes, so an odd one cannot describe whole characters. Null pointers pass only
    // with a length of 0; an empty name and empty data are both allowed.
    if (ValueName == nullptr || (ValueName->Length & 1) != 0 ||
        (ValueName->Buffer == nullptr && ValueName->Length != 0) ||
        (Data == nullptr && DataSize != 0)) {
        sim::Report(sim::rule::BadParameter, KeyHandle,
                    "ZwSetValueKey with a malformed value name or no data");
        return STATUS_INVALID_PARAMETER;
    }
    // Missing rights give a status without a report, unlike a bad handle or malformed arguments.
    if ((key.access & KEY_SET_VALUE) == 0) {
        return STATUS_ACCESS_DENIED;
    }
    // The name is exactly Length bytes: a terminator counted in Length
    // becomes part of the name, as it does on Windows.
    std::u16string name(ValueName->Buffer, ValueName->Length / sizeof(WCHAR));
    std::lock_guard<std::mutex> guard(State().lock);
    // The key is reached through the copied share, so it exists even if the handle was closed or
    // the device forgotten since the lookup.
    StoreValue(*key.key, name, Type, Data, DataSize);
    return STATUS_SUCCESS;
}

// Walks the table in order and stops at the first failing entry. What earlier entries stored or
// deleted stays in place.
NTSTATUS NTAPI RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path,
                                      PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                      PVOID Environment)
{
    RequirePassive("RtlQueryRegistryValues");
    if ((RelativeTo & RTL_REGISTRY_HANDLE) == 0) {
        return STATUS_NOT_SUPPORTED;
    }
    if (QueryTable == nullptr) {
        sim::Report(sim::rule::BadParameter, nullptr, "RtlQueryRegistryValues without a table");
        return STATUS_INVALID_PARAMETER;
    }
    // With RTL_REGISTRY_HANDLE the Path argument carries a handle and not text, so it is never
    // read as a string.
    auto handle = reinterpret_cast<HANDLE>(const_cast<PWSTR>(Path));
    OpenKey key;
    if (!FindHandle(handle, "RtlQueryRegistryValues", &key)) {
        return STATUS_INVALID_HANDLE;
    }
    if ((key.access & KEY_QUERY_VALUE) == 0) {
        return STATUS_ACCESS_DENIED;
    }
    // An entry with neither routine nor name ends the table, whatever its flags say; a DIRECT
    // entry therefore counts only through its Name.
    for (PRTL_QUERY_REGISTRY_TABLE entry = QueryTable;
         entry->QueryRoutine != nullptr || entry->Name != nullptr; ++entry) {
        NTSTATUS status = QueryEntry(key.key, *entry, Context);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Test interface.
namespace sim {

void DeclarePdo(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::mutex> guard(State().lock);
    State().devices[pdo].declared = true;
}

// Writes past handles and access rights, and declares the device so that a driver can open the key
// afterwards.
void SetRegistryValue(PDEVICE_OBJECT pdo, ULONG keyType, const std::u16string& name, ULONG type,
                      const void* data, size_t size)
{
    std::lock_guard<std::mutex> guard(State().lock);
    DeviceRecord& record = State().devices[pdo];
    record.declared = true;
    StoreValue(*KeyOf(record, keyType), name, type, data, size);
}

void SetRegistryDword(PDEVICE_OBJECT pdo, ULONG keyType, const std::u16string& name,
                      uint32_t value)
{
    SetRegistryValue(pdo, keyType, name, REG_DWORD, &value, sizeof value);
}

void SetRegistryString(PDEVICE_OBJECT pdo, ULONG keyType, const std::u16string& name,
                       const std::u16string& text)
{
    // Stores the terminator too: "ab" takes 6 bytes.
    SetRegistryValue(pdo, keyType, name, REG_SZ, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
}

void SetRegistryMultiString(PDEVICE_OBJECT pdo, ULONG keyType, const std::u16string& name,
                            const std::vector<std::u16string>& strings)
{
    std::u16string joined;
    for (const std::u16string& text : strings) {
        joined += text;
        joined += u'\0';
    }
    // Closes the list with a second terminator. An empty string among the entries would look like
    // that end, and Deliver would stop there.
    joined += u'\0';
    SetRegistryValue(pdo, keyType, name, REG_MULTI_SZ, joined.data(),
                     joined.size() * sizeof(WCHAR));
}

// Returns a copy with the name in its stored spelling, which may differ in case from the one asked
// for. An unknown device gives no value and gets no record.
std::optional<RegistryValue> GetRegistryValue(PDEVICE_OBJECT pdo, ULONG keyType,
                                              const std::u16string& name)
{
    std::lock_guard<std::mutex> guard(State().lock);
    auto it = State().devices.find(pdo);
    if (it == State().devices.end()) {
        return std::nullopt;
    }
    Value* value = FindValue(*KeyOf(it->second, keyType), name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return RegistryValue{value->name, value->type, value->data};
}

std::optional<uint32_t> GetRegistryDword(PDEVICE_OBJECT pdo, ULONG keyType,
                                         const std::u16string& name)
{
    std::optional<RegistryValue> value = GetRegistryValue(pdo, keyType, name);
    // The size is checked as well as the type, since a driver can store REG_DWORD with any number
    // of bytes and the copy below reads exactly 4.
    if (!value || value->type != REG_DWORD || value->data.size() != sizeof(uint32_t)) {
        return std::nullopt;
    }
    uint32_t result;
    std::memcpy(&result, value->data.data(), sizeof result);
    return result;
}

// Copies in creation order; an unknown device and an empty key both give an empty list.
std::vector<RegistryValue> RegistryValues(PDEVICE_OBJECT pdo, ULONG keyType)
{
    std::vector<RegistryValue> values;
    std::lock_guard<std::mutex> guard(State().lock);
    auto it = State().devices.find(pdo);
    if (it == State().devices.end()) {
        return values;
    }
    for (const Value& value : KeyOf(it->second, keyType)->values) {
        values.push_back(RegistryValue{value.name, value.type, value.data});
    }
    return values;
}

bool DeleteRegistryValue(PDEVICE_OBJECT pdo, ULONG keyType, const std::u16string& name)
{
    std::lock_guard<std::mutex> guard(State().lock);
    auto it = State().devices.find(pdo);
    if (it == State().devices.end()) {
        return false;
    }
    auto& values = KeyOf(it->second, keyType)->values;
    for (auto value = values.begin(); value != values.end(); ++value) {
        if (SameName(value->name, name)) {
            // Returning at once matters, as erase invalidates the iterator. One removal is enough
            // because StoreValue keeps names unique regardless of case.
            values.erase(value);
            return true;
        }
    }
    return false;
}

size_t OpenRegistryHandles()
{
    return detail::OpenRegistryHandles();
}

}  // namespace sim
