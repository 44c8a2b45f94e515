// Device registry keys: opening and closing, value writes, and the table
// query with the routines, defaults and flags that drivers rely on.
#include "kernel_test.h"
#include "simkernel/registry.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// One call of the query routine, as the routine saw it.
struct RoutineCall {
    // Empty when the routine was called with a null name.
    std::u16string name;
    ULONG type;
    // A copy, since the data pointer need not stay valid once the routine has returned.
    std::vector<uint8_t> data;
    ULONG length;
    PVOID context;
    PVOID entryContext;
};

// Collects the calls for one table entry and is handed over as its EntryContext. `result` is what
// the routine returns for each call, so a test can make the routine fail.
struct Recorder {
    std::vector<RoutineCall> calls;
    NTSTATUS result = STATUS_SUCCESS;
};

// The query routine used by the tests. It finds its Recorder through the entry context, so entries
// of the same table can be told apart by giving each its own Recorder.
NTSTATUS NTAPI Record(PWSTR valueName, ULONG valueType, PVOID valueData, ULONG valueLength,
                      PVOID context, PVOID entryContext)
{
    auto recorder = static_cast<Recorder*>(entryContext);
    auto bytes = static_cast<const uint8_t*>(valueData);
    recorder->calls.push_back(RoutineCall{valueName ? std::u16string(valueName) : u"", valueType,
                                          std::vector<uint8_t>(bytes, bytes + valueLength),
                                          valueLength, context, entryContext});
    return recorder->result;
}

// The bytes of a string as the registry stores it, with the terminating zero counted: "on" gives
// (2 + 1) * 2 = 6 bytes.
std::vector<uint8_t> Bytes(const std::u16string& text)
{
    auto p = reinterpret_cast<const uint8_t*>(text.c_str());
    return std::vector<uint8_t>(p, p + (text.size() + 1) * sizeof(char16_t));
}

// Tests prepare and inspect stored values through the sim:: helpers and use the driver-side calls,
// IoOpenDeviceRegistryKey, ZwSetValueKey, RtlQueryRegistryValues and ZwClose, for what they check.
// Open and QueryOne wrap the common case; tests that need several entries build their own table.
class RegistryTest : public sim::test::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        // Makes `pdo` acceptable to IoOpenDeviceRegistryKey. `fdo` is left undeclared so that
        // opening a key for it is refused.
        sim::DeclarePdo(&pdo);
    }

    // The caller owns the handle and has to close it. If the open fails, the test is marked as
    // failed and null is returned.
    HANDLE Open(ACCESS_MASK access = KEY_ALL_ACCESS, ULONG keyType = PLUGPLAY_REGKEY_DEVICE)
    {
        HANDLE handle = nullptr;
        EXPECT_EQ(IoOpenDeviceRegistryKey(&pdo, keyType, access, &handle), STATUS_SUCCESS);
        return handle;
    }

    // A one-entry table naming `name`, ended by a zero entry.
    NTSTATUS QueryOne(HANDLE key, const WCHAR* name, ULONG flags, Recorder* recorder,
                      ULONG defaultType = REG_NONE, PVOID defaultData = nullptr,
                      ULONG defaultLength = 0)
    {
        // Zeroed as a whole: the second entry stays empty and ends the table, and the unset fields
        // of the first have defined values.
        RTL_QUERY_REGISTRY_TABLE table[2] = {};
        table[0].QueryRoutine = Record;
        table[0].Flags = flags;
        table[0].Name = const_cast<PWSTR>(name);
        table[0].EntryContext = recorder;
        table[0].DefaultType = defaultType;
        table[0].DefaultData = defaultData;
        table[0].DefaultLength = defaultLength;
        // With RTL_REGISTRY_HANDLE the path argument carries the key handle instead of a string,
        // hence the cast.
        return RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), table,
                                      &contextMarker, nullptr);
    }

    DEVICE_OBJECT pdo{};
    DEVICE_OBJECT fdo{};
    // Just its address matters: it is passed as the query's context, and tests check that the
    // routine receives the same pointer.
    int contextMarker = 0;
};

TEST_F(RegistryTest, OpenChecksKeyTypeAndDevice)
{
    DEVICE_OBJECT enumerated{};
    // This device is never declared; the flag that marks a bus-enumerated device is enough for its
    // key to be opened.
    enumerated.Flags = DO_BUS_ENUMERATED_DEVICE;
    struct Case {
        const char* label;
        PDEVICE_OBJECT device;
        ULONG keyType;
        NTSTATUS expected;
    } cases[] = {
        {"device key of a declared PDO", &pdo, PLUGPLAY_REGKEY_DEVICE, STATUS_SUCCESS},
        {"driver key of a declared PDO", &pdo, PLUGPLAY_REGKEY_DRIVER, STATUS_SUCCESS},
        {"bus-enumerated device object", &enumerated, PLUGPLAY_REGKEY_DEVICE, STATUS_SUCCESS},
        {"key type 0", &pdo, 0, STATUS_INVALID_PARAMETER},
        {"key type 3", &pdo, 3, STATUS_INVALID_PARAMETER},
        {"functional device object", &fdo, PLUGPLAY_REGKEY_DEVICE, STATUS_INVALID_DEVICE_REQUEST},
        {"no device object", nullptr, PLUGPLAY_REGKEY_DEVICE, STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Starts as null for each case, so a failed open that wrote to the handle would show.
        HANDLE handle = nullptr;
        EXPECT_EQ(IoOpenDeviceRegistryKey(c.device, c.keyType, KEY_READ, &handle), c.expected);
        if (c.expected == STATUS_SUCCESS) {
            EXPECT_NE(handle, nullptr);
            EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
        } else {
            EXPECT_EQ(handle, nullptr);
        }
    }
    // The successful cases closed their handles and the failed ones must not have opened any, so
    // the count is back at zero.
    EXPECT_EQ(sim::OpenRegistryHandles(), 0u);
}

TEST_F(RegistryTest, HandlesAreCountedAndCloseOnlyOnce)
{
    HANDLE first = Open();
    HANDLE second = Open(KEY_READ, PLUGPLAY_REGKEY_DRIVER);
    EXPECT_NE(first, second);
    EXPECT_EQ(sim::OpenRegistryHandles(), 2u);
    EXPECT_EQ(ZwClose(first), STATUS_SUCCESS);
    EXPECT_EQ(sim::OpenRegistryHandles(), 1u);
    // A closed handle is no longer valid: closing it again fails and is also reported as a
    // finding. The same goes for a value that was never handed out, and neither attempt affects
    // `second`, which still closes normally.
    EXPECT_FINDING(sim::rule::BadParameter, EXPECT_EQ(ZwClose(first), STATUS_INVALID_HANDLE));
    EXPECT_FINDING(sim::rule::BadParameter,
                   EXPECT_EQ(ZwClose(reinterpret_cast<HANDLE>(0x1234)), STATUS_INVALID_HANDLE));
    EXPECT_EQ(ZwClose(second), STATUS_SUCCESS);
    EXPECT_EQ(sim::OpenRegistryHandles(), 0u);
}

TEST_F(RegistryTest, HandleLeftOpenIsReportedAtShutdown)
{
    // The handle is dropped on purpose, so the shutdown finds exactly one still open.
    Open();
    sim::Shutdown();
    EXPECT_EQ(sim::TakeFindings(sim::rule::HandleLeak).size(), 1u);
    // The test shut the kernel down itself, so it is started again before the fixture's TearDown
    // runs.
    sim::Boot();
}

// The same value name with different data in both keys; a store shared between them would return
// the same number twice.
TEST_F(RegistryTest, DeviceAndDriverKeysAreSeparate)
{
    sim::SetRegistryDword(&pdo, PLUGPLAY_REGKEY_DEVICE, u"Setting", 1);
    sim::SetRegistryDword(&pdo, PLUGPLAY_REGKEY_DRIVER, u"Setting", 2);
    HANDLE device = Open(KEY_READ, PLUGPLAY_REGKEY_DEVICE);
    HANDLE driver = Open(KEY_READ, PLUGPLAY_REGKEY_DRIVER);
    Recorder fromDevice, fromDriver;
    EXPECT_EQ(QueryOne(device, WTEXT("Setting"), 0, &fromDevice), STATUS_SUCCESS);
    EXPECT_EQ(QueryOne(driver, WTEXT("Setting"), 0, &fromDriver), STATUS_SUCCESS);
    ASSERT_EQ(fromDevice.calls.size(), 1u);
    ASSERT_EQ(fromDriver.calls.size(), 1u);
    EXPECT_EQ(fromDevice.calls[0].data, (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(fromDriver.calls[0].data, (std::vector<uint8_t>{2, 0, 0, 0}));
    ZwClose(device);
    ZwClose(driver);
}

// The cases a DWORD reader meets: the routine is called with the value as it
// is stored, and a required value that is missing fails the whole query.
TEST_F(RegistryTest, RequiredValueReachesTheRoutineAsStored)
{
    // Two bytes stored under REG_DWORD. The type does not fix the size, so a reader has to check
    // the length it is given before treating the data as a ULONG.
    const uint8_t shortDword[2] = {0x34, 0x12};
    sim::SetRegistryDword(&pdo, PLUGPLAY_REGKEY_DEVICE, u"Dword", 0x11223344);
    sim::SetRegistryString(&pdo, PLUGPLAY_REGKEY_DEVICE, u"Text", u"on");
    sim::SetRegistryValue(&pdo, PLUGPLAY_REGKEY_DEVICE, u"Short", REG_DWORD, shortDword, 2);
    // `calls` is how often the routine must run; for the missing value it is 0, and the type and
    // data of that row are not looked at.
    struct Case {
        const WCHAR* name;
        NTSTATUS status;
        size_t calls;
        ULONG type;
        std::vector<uint8_t> data;
    } cases[] = {
        {WTEXT("Dword"), STATUS_SUCCESS, 1, REG_DWORD, {0x44, 0x33, 0x22, 0x11}},
        {WTEXT("Text"), STATUS_SUCCESS, 1, REG_SZ, Bytes(u"on")},
        {WTEXT("Short"), STATUS_SUCCESS, 1, REG_DWORD, {0x34, 0x12}},
        {WTEXT("Missing"), STATUS_OBJECT_NAME_NOT_FOUND, 0, 0, {}},
    };
    HANDLE key = Open(KEY_READ);
    for (const Case& c : cases) {
        // The names are plain ASCII, so narrowing each character gives a readable label.
        SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
        // A new recorder for each case, so calls from an earlier row cannot be counted.
        Recorder recorder;
        EXPECT_EQ(QueryOne(key, c.name, RTL_QUERY_REGISTRY_REQUIRED, &recorder), c.status);
        ASSERT_EQ(recorder.calls.size(), c.calls);
        if (c.calls == 1) {
            const RoutineCall& call = recorder.calls[0];
            EXPECT_EQ(call.name, std::u16string(c.name));
            EXPECT_EQ(call.type, c.type);
            // The length is in bytes and includes a string's terminator, so "on" arrives with
            // length 6.
            EXPECT_EQ(call.length, c.data.size());
            EXPECT_EQ(call.data, c.data);
            EXPECT_EQ(call.context, &contextMarker);
            EXPECT_EQ(call.entryContext, &recorder);
        }
    }
    ZwClose(key);
}

// Without the REQUIRED flag, and with no default given, a missing value is not an error: the query
// succeeds and the routine is not called.
TEST_F(RegistryTest, MissingOptionalValueIsSkipped)
{
    HANDLE key = Open(KEY_READ);
    Recorder recorder;
    EXPECT_EQ(QueryOne(key, WTEXT("Missing"), 0, &recorder), STATUS_SUCCESS);
    EXPECT_TRUE(recorder.calls.empty());
    ZwClose(key);
}

// Case is ignored for reading as well as for writing, so the write with another spelling must hit
// the existing value and not add a second one.
TEST_F(RegistryTest, NamesCompareWithoutCase)
{
    sim::SetRegistryDword(&pdo, PLUGPLAY_REGKEY_DEVICE, u"HighPowerCfg", 7);
    HANDLE key = Open();
    Recorder recorder;
    EXPECT_EQ(QueryOne(key, WTEXT("HIGHPOWERCFG"), RTL_QUERY_REGISTRY_REQUIRED, &recorder),
              STATUS_SUCCESS);
    EXPECT_EQ(recorder.calls.size(), 1u);

    ULONG value = 9;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, WTEXT("highpowercfg"));
    EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &value, sizeof value), STATUS_SUCCESS);
    std::vector<sim::RegistryValue> values = sim::RegistryValues(&pdo, PLUGPLAY_REGKEY_DEVICE);
    ASSERT_EQ(values.size(), 1u);
    // The value keeps the spelling it was created with, although the write used lower case.
    EXPECT_EQ(values[0].name, u"HighPowerCfg");
    EXPECT_EQ(sim::GetRegistryDword(&pdo, PLUGPLAY_REGKEY_DEVICE, u"HighPowerCfg"), 9u);
    ZwClose(key);
}

TEST_F(RegistryTest, WrittenValueReplacesAnyTypeAndReadsBack)
{
    sim::SetRegistryString(&pdo, PLUGPLAY_REGKEY_DEVICE, u"LowPowerCfg", u"junk");
    HANDLE key = Open(KEY_READ | KEY_WRITE);
    // The two halves differ, so the order of the stored bytes is visible: 0x00010002 becomes 2, 0,
    // 1, 0.
    ULONG value = 0x00010002;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, WTEXT("LowPowerCfg"));
    EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &value, sizeof value), STATUS_SUCCESS);

    std::optional<sim::RegistryValue> stored =
        sim::GetRegistryValue(&pdo, PLUGPLAY_REGKEY_DEVICE, u"LowPowerCfg");
    ASSERT_TRUE(stored.has_value());
    // The write replaces the type along with the data; none of the old string remains.
    EXPECT_EQ(stored->type, ULONG(REG_DWORD));
    EXPECT_EQ(stored->data, (std::vector<uint8_t>{2, 0, 1, 0}));

    // Read again through the handle that wrote it, to show that the query sees the new value at
    // once.
    Recorder recorder;
    EXPECT_EQ(QueryOne(key, WTEXT("LowPowerCfg"), RTL_QUERY_REGISTRY_REQUIRED, &recorder),
              STATUS_SUCCESS);
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].type, ULONG(REG_DWORD));
    EXPECT_EQ(recorder.calls[0].data, (std::vector<uint8_t>{2, 0, 1, 0}));
    ZwClose(key);
}

TEST_F(RegistryTest, NameIsExactlyLengthBytes)
{
    HANDLE key = Open();
    ULONG value = 1;
    WCHAR text[] = WTEXT("Name");
    // Length is 10 bytes, five characters, so the zero after "Name" becomes part of the value's
    // name. MaximumLength is the size of the array, also 10.
    UNICODE_STRING name{4 * sizeof(WCHAR) + sizeof(WCHAR), sizeof text, text};  // terminator counted
    EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &value, sizeof value), STATUS_SUCCESS);
    // The four-character name finds nothing; just the five-character one, built with an explicit
    // length to keep its zero, matches.
    EXPECT_FALSE(sim::GetRegistryValue(&pdo, PLUGPLAY_REGKEY_DEVICE, u"Name").has_value());
    EXPECT_TRUE(
        sim::GetRegistryValue(&pdo, PLUGPLAY_REGKEY_DEVICE, std::u16string(u"Name\0", 5)).has_value());
    ZwClose(key);
}

// The rights given at open decide what the handle may do later, and each handle here lacks the one
// its first call needs.
TEST_F(RegistryTest, AccessGrantedAtOpenIsEnforced)
{
    sim::SetRegistryDword(&pdo, PLUGPLAY_REGKEY_DEVICE, u"Value", 5);
    ULONG value = 6;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, WTEXT("Value"));

    HANDLE readOnly = Open(KEY_READ);
    EXPECT_EQ(ZwSetValueKey(readOnly, &name, 0, REG_DWORD, &value, sizeof value),
              STATUS_ACCESS_DENIED);
    // The refused write left the old value in place.
    EXPECT_EQ(sim::GetRegistryDword(&pdo, PLUGPLAY_REGKEY_DEVICE, u"Value"), 5u);

    HANDLE writeOnly = Open(KEY_SET_VALUE);
    Recorder recorder;
    // The missing read right fails the query even though the entry is optional, and it does so
    // before the routine is called.
    EXPECT_EQ(QueryOne(writeOnly, WTEXT("Value"), 0, &recorder), STATUS_ACCESS_DENIED);
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_EQ(ZwSetValueKey(writeOnly, &name, 0, REG_DWORD, &value, sizeof value), STATUS_SUCCESS);
    EXPECT_EQ(sim::GetRegistryDword(&pdo, PLUGPLAY_REGKEY_DEVICE, u"Value"), 6u);
    ZwClose(readOnly);
    ZwClose(writeOnly);
}

// The routine's error becomes the result of the whole query and the entries after it are not
// processed, so a caller may find a table handled in part.
TEST_F(RegistryTest, FailingRoutineEndsTheQuery)
{
    sim::SetRegistryDword(&pdo, PLUGPLAY_REGKEY_DEVICE, u"First", 1);
    sim::SetRegistryDword(&pdo, PLUGPLAY_REGKEY_DEVICE, u"Second", 2);
    Recorder failing, later;
    failing.result = STATUS_INSUFFICIENT_RESOURCES;
    // Two entries in use and a zeroed third that ends the table.
    RTL_QUERY_REGISTRY_TABLE table[3] = {};
    table[0] = {Record, 0, const_cast<PWSTR>(WTEXT("First")), &failing, REG_NONE, nullptr, 0};
    table[1] = {Record, 0, const_cast<PWSTR>(WTEXT("Second")), &later, REG_NONE, nullptr, 0};
    HANDLE key = Open(KEY_READ);
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), table, nullptr,
                                     nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(failing.calls.size(), 1u);
    EXPECT_TRUE(later.calls.empty());
    ZwClose(key);
}

// Entry 1 is left zeroed between two filled ones. The query stops there with success, so entry 2
// is never reached although its value exists.
TEST_F(RegistryTest, TableEndsAtTheFirstEmptyEntry)
{
    sim::SetRegistryDword(&pdo, PLUGPLAY_REGKEY_DEVICE, u"Value", 1);
    Recorder before, after;
    RTL_QUERY_REGISTRY_TABLE table[3] = {};
    table[0] = {Record, 0, const_cast<PWSTR>(WTEXT("Value")), &before, REG_NONE, nullptr, 0};
    table[2] = {Record, 0, const_cast<PWSTR>(WTEXT("Value")), &after, REG_NONE, nullptr, 0};
    HANDLE key = Open(KEY_READ);
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), table, nullptr,
                                     nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(before.calls.size(), 1u);
    EXPECT_TRUE(after.calls.empty());
    ZwClose(key);
}

// The default is used when the value is missing, and the routine cannot tell it from a stored one
// by type or data. It also satisfies the REQUIRED flag, which without a default would fail the
// query.
TEST_F(RegistryTest, DefaultStandsInForAMissingValue)
{
    ULONG dword = 0x2A;
    WCHAR text[] = WTEXT("fallback");
    // A string default with length 0 is measured up to its terminator, so "fallback" is passed as
    // 18 bytes. A length of 4 is taken as given: two characters, no terminator.
    struct Case {
        const char* label;
        ULONG flags;
        ULONG type;
        PVOID data;
        ULONG length;
        std::vector<uint8_t> expected;
    } cases[] = {
        {"DWORD", 0, REG_DWORD, &dword, sizeof dword, {0x2A, 0, 0, 0}},
        {"string measured", 0, REG_SZ, text, 0, Bytes(u"fallback")},
        {"string with length", 0, REG_SZ, text, 4, {'f', 0, 'a', 0}},
        {"required with a default", RTL_QUERY_REGISTRY_REQUIRED, REG_DWORD, &dword, sizeof dword,
         {0x2A, 0, 0, 0}},
    };
    HANDLE key = Open(KEY_READ);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Recorder recorder;
        EXPECT_EQ(QueryOne(key, WTEXT("Missing"), c.flags, &recorder, c.type, c.data, c.length),
                  STATUS_SUCCESS);
        ASSERT_EQ(recorder.calls.size(), 1u);
        EXPECT_EQ(recorder.calls[0].type, c.type);
        EXPECT_EQ(recorder.calls[0].data, c.expected);
    }
    ZwClose(key);
}

TEST_F(RegistryTest, MultiStringIsPassedOneStringAtATimeUnlessNoExpand)
{
    sim::SetRegistryMultiString(&pdo, PLUGPLAY_REGKEY_DEVICE, u"Ids", {u"A", u"BC"});
    HANDLE key = Open(KEY_READ);

    // Without a flag the routine runs once for each string, with type REG_SZ and the string's own
    // terminator; the empty string that ends the list causes no call.
    Recorder split;
    EXPECT_EQ(QueryOne(key, WTEXT("Ids"), 0, &split), STATUS_SUCCESS);
    ASSERT_EQ(split.calls.size(), 2u);
    EXPECT_EQ(split.calls[0].type, ULONG(REG_SZ));
    EXPECT_EQ(split.calls[0].data, Bytes(u"A"));
    EXPECT_EQ(split.calls[1].type, ULONG(REG_SZ));
    EXPECT_EQ(split.calls[1].data, Bytes(u"BC"));

    // With NOEXPAND the value comes in one call as stored: "A" and a zero, "BC" and a zero, then
    // the final zero make 6 characters, 12 bytes.
    Recorder whole;
    EXPECT_EQ(QueryOne(key, WTEXT("Ids"), RTL_QUERY_REGISTRY_NOEXPAND, &whole), STATUS_SUCCESS);
    ASSERT_EQ(whole.calls.size(), 1u);
    EXPECT_EQ(whole.calls[0].type, ULONG(REG_MULTI_SZ));
    EXPECT_EQ(whole.calls[0].length, 12u);
    ZwClose(key);
}

TEST_F(RegistryTest, UnnamedEntryEnumeratesEveryValueInOrder)
{
    sim::SetRegistryDword(&pdo, PLUGPLAY_REGKEY_DEVICE, u"One", 1);
    sim::SetRegistryString(&pdo, PLUGPLAY_REGKEY_DEVICE, u"Two", u"2");
    HANDLE key = Open(KEY_READ);
    Recorder recorder;
    // A null name together with a routine is a real entry that stands for the values of the key;
    // it takes an entry without either to end the table.
    EXPECT_EQ(QueryOne(key, nullptr, 0, &recorder), STATUS_SUCCESS);
    ASSERT_EQ(recorder.calls.size(), 2u);
    EXPECT_EQ(recorder.calls[0].name, u"One");
    EXPECT_EQ(recorder.calls[1].name, u"Two");
    EXPECT_EQ(recorder.calls[1].type, ULONG(REG_SZ));
    ZwClose(key);
}

// The routine still receives the data; the value is gone once the query has returned.
TEST_F(RegistryTest, DeleteFlagRemovesTheValueAfterItWasPassed)
{
    sim::SetRegistryDword(&pdo, PLUGPLAY_REGKEY_DEVICE, u"Once", 3);
    HANDLE key = Open(KEY_READ);
    Recorder recorder;
    EXPECT_EQ(QueryOne(key, WTEXT("Once"), RTL_QUERY_REGISTRY_DELETE, &recorder), STATUS_SUCCESS);
    EXPECT_EQ(recorder.calls.size(), 1u);
    EXPECT_FALSE(sim::GetRegistryValue(&pdo, PLUGPLAY_REGKEY_DEVICE, u"Once").has_value());
    ZwClose(key);
}

// With the DIRECT flag no routine runs: the entry context is the destination itself. What is
// written there depends on the type of the stored value, a ULONG for a DWORD and a UNICODE_STRING
// for a string, so the destination has to match it.
TEST_F(RegistryTest, DirectStoresDwordsAndStrings)
{
    sim::SetRegistryDword(&pdo, PLUGPLAY_REGKEY_DEVICE, u"Number", 0xCAFE);
    sim::SetRegistryString(&pdo, PLUGPLAY_REGKEY_DEVICE, u"Text", u"hello");
    HANDLE key = Open(KEY_READ);

    ULONG number = 0;
    // The target of the missing value. With no default it must keep this number, so a caller can
    // preset its own fallback.
    ULONG untouched = 0x5555;
    WCHAR space[16];
    // Brings its own buffer, and MaximumLength tells the query how much fits.
    UNICODE_STRING text{0, sizeof space, space};
    // A null buffer asks the query to allocate one, which then belongs to the caller.
    UNICODE_STRING allocated{0, 0, nullptr};
    // Four entries in use and a zeroed fifth to end the table.
    RTL_QUERY_REGISTRY_TABLE table[5] = {};
    table[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(WTEXT("Number")), &number,
                REG_NONE, nullptr, 0};
    table[1] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(WTEXT("Text")), &text,
                REG_NONE, nullptr, 0};
    table[2] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(WTEXT("Text")), &allocated,
                REG_NONE, nullptr, 0};
    table[3] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(WTEXT("Missing")),
                &untouched, REG_NONE, nullptr, 0};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), table, nullptr,
                                     nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(number, 0xCAFEu);
    EXPECT_EQ(untouched, 0x5555u);
    // Length leaves out the terminator, 5 * 2 = 10 bytes, but the terminator is stored too, which
    // makes the allocated MaximumLength 12.
    EXPECT_EQ(text.Length, 10u);
    EXPECT_EQ(std::u16string(space), u"hello");
    ASSERT_NE(allocated.Buffer, nullptr);
    EXPECT_EQ(allocated.Length, 10u);
    EXPECT_EQ(allocated.MaximumLength, 12u);
    EXPECT_EQ(std::u16string(allocated.Buffer), u"hello");
    // The query allocated this buffer from pool, so the test has to free it.
    ExFreePoolWithTag(allocated.Buffer, 0);

    // Ten bytes hold the five letters of "hello" but not its terminator. The query needs 12, so it
    // fails and does not store a shortened string.
    WCHAR tooSmall[5];
    UNICODE_STRING shortText{0, sizeof tooSmall, tooSmall};
    RTL_QUERY_REGISTRY_TABLE second[2] = {};
    second[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(WTEXT("Text")), &shortText,
                 REG_NONE, nullptr, 0};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), second,
                                     nullptr, nullptr),
              STATUS_BUFFER_TOO_SMALL);
    ZwClose(key);
}

// For data that is neither a DWORD nor a string, the caller writes the buffer's size into its
// first LONG, and the sign selects the layout. A negative size asks for the bare data; a positive
// one asks for length and type, 4 bytes each, in front of the data.
TEST_F(RegistryTest, DirectStoresLargeDataBehindItsSizeHeader)
{
    const uint8_t blob[6] = {1, 2, 3, 4, 5, 6};
    sim::SetRegistryValue(&pdo, PLUGPLAY_REGKEY_DEVICE, u"Blob", REG_BINARY, blob, sizeof blob);
    HANDLE key = Open(KEY_READ);
    struct Case {
        const char* label;
        // The blob is 6 bytes, so 8 is enough for the bare data and 5 is not. With the two header
        // fields 8 + 6 = 14 bytes are needed, so 16 is enough and 12 is not.
        LONG header;
        NTSTATUS status;
        std::vector<uint8_t> expected;  // the buffer's first bytes afterwards
    } cases[] = {
        {"data only", -8, STATUS_SUCCESS, {1, 2, 3, 4, 5, 6}},
        {"length and type first", 16, STATUS_SUCCESS, {6, 0, 0, 0, REG_BINARY, 0, 0, 0, 1, 2, 3, 4, 5, 6}},
        {"data only, too small", -5, STATUS_BUFFER_TOO_SMALL, {}},
        {"with header, too small", 12, STATUS_BUFFER_TOO_SMALL, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        uint8_t buffer[16] = {};
        // Written for each case, because a successful query overwrites the size with its result.
        std::memcpy(buffer, &c.header, sizeof c.header);
        RTL_QUERY_REGISTRY_TABLE table[2] = {};
        table[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(WTEXT("Blob")), buffer,
                    REG_NONE, nullptr, 0};
        EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), table,
                                         nullptr, nullptr),
                  c.status);
        // Compares as many bytes as the case lists; for the two failing cases that is none, so
        // there the status alone is checked.
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + c.expected.size()), c.expected);
    }
    ZwClose(key);
}

// A path relative to the services key is turned down as unsupported, without a finding. A handle
// that was never opened is treated as a caller's error and does raise one. The table is the same
// in both calls, and its routine must not run in either.
TEST_F(RegistryTest, OnlyHandleRelativeQueriesAreSupported)
{
    Recorder recorder;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0] = {Record, 0, const_cast<PWSTR>(WTEXT("Value")), &recorder, REG_NONE, nullptr, 0};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, WTEXT("Driver"), table, nullptr,
                                     nullptr),
              STATUS_NOT_SUPPORTED);
    EXPECT_FINDING(sim::rule::BadParameter,
                   EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE,
                                                    reinterpret_cast<PCWSTR>(0x4444), table,
                                                    nullptr, nullptr),
                             STATUS_INVALID_HANDLE));
    EXPECT_TRUE(recorder.calls.empty());
}

// Closing a key is PASSIVE_LEVEL work, so doing it at DISPATCH_LEVEL must be reported.
TEST_F(RegistryTest, RegistryCallsAbovePassiveLevelAreFindings)
{
    HANDLE key = Open(KEY_READ);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_FINDING(sim::rule::PassiveLevelOnly, ZwClose(key));
    // Restores the old level before TearDown, so that cleanup does not run at DISPATCH_LEVEL.
    KeLowerIrql(old);
}

}  // namespace
