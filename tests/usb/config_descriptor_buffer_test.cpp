// Fetching a configuration whole, and searching it without ever stepping
// outside the bytes that arrived.
#include "usb_fixture.h"

#include "framework/pool.h"
#include "usb/config_descriptor_buffer.h"

#include <algorithm>
#include <cstring>

namespace usbtest {
namespace {

// Drives ConfigDescriptorBuffer against a simulated device, or a scripted one, and checks its
// fetch, its searches and its ownership of the pool block. A fetch reads a 9-byte head, takes the
// total length from it, then reads that many bytes into a block bounded by data, length and end.
// The searches walk descriptor by descriptor inside those bounds. A test must serve a
// configuration and set deviceLink before it calls Fetch, and a refused fetch must leave the
// buffer empty. Parameterised suites run the same checks over failing reads and malformed
// descriptor chains.
class ConfigBufferTest : public UsbLinkTest {
protected:
    void TearDown() override
    {
        // The block goes back to the pool before the base fixture is torn down, because deviceLink
        // is a raw pointer to the link that fixture owns.
        buffer.Release();
        UsbLinkTest::TearDown();
    }

    // Stages the device before fetching configuration index 0 with a limit of 2500 ms. A test may
    // call it again on a filled buffer; the new result then replaces the old one, even when the
    // new fetch fails.
    NTSTATUS FetchFrom(const Bytes& configuration)
    {
        Serve(DeviceDescriptor(), {configuration});
        buffer.deviceLink = link.get();
        return buffer.Fetch(0, 2500);
    }

    // Every interface descriptor, stepping past each result.
    std::vector<PUSB_INTERFACE_DESCRIPTOR> AllInterfaces() const
    {
        std::vector<PUSB_INTERFACE_DESCRIPTOR> found;
        PUCHAR position = nullptr;
        // The five keys are interface number, alternate setting, class, subclass and protocol, and
        // -1 matches whatever is there. The search also examines the descriptor at `position`
        // itself.
        while (PUSB_INTERFACE_DESCRIPTOR d = buffer.FindInterface(position, -1, -1, -1, -1, -1)) {
            found.push_back(d);
            // Without this step the next search would return the same descriptor again and the
            // loop would not end.
            position = reinterpret_cast<PUCHAR>(d) + d->bLength;
        }
        return found;
    }

    ConfigDescriptorBuffer buffer;
};

// A configuration padded with a class-specific descriptor to `total` bytes.
Bytes PaddedConfiguration(size_t total)
{
    // The head and one interface without endpoints take 9 + 9 = 18 bytes, and the loop below fills
    // the rest.
    Bytes bytes = Configuration(1, {{0, 0, 0xFF, 0, 0, {}}});
    while (bytes.size() < total) {
        // A descriptor's length is a single byte, so one piece holds at most 255. For 4096 bytes,
        // 4078 remain after the first 18: fifteen pieces of 255 and a last one of 253. For 4097
        // the last one is 254.
        size_t piece = std::min<size_t>(255, total - bytes.size());
        if (piece < 2) {
            piece = 2;  // never reached for the sizes below
        }
        // The first two bytes of each piece are its own length and type, which lets a walk step
        // over the padding like any other descriptor.
        Bytes extra(piece, 0);
        extra[0] = uint8_t(piece);
        extra[1] = 0x24;
        bytes.insert(bytes.end(), extra.begin(), extra.end());
    }
    // wTotalLength is little-endian at offset 2 and is written last, once the size is final. 4096
    // is 0x1000, giving the bytes 0x00 and 0x10.
    bytes[2] = uint8_t(bytes.size());
    bytes[3] = uint8_t(bytes.size() >> 8);
    return bytes;
}

TEST_F(ConfigBufferTest, FetchReadsTheHeadThenTheWholeConfiguration)
{
    Bytes configuration = Configuration(1, GappedInterfaces());
    ASSERT_EQ(FetchFrom(configuration), STATUS_SUCCESS);
    ASSERT_EQ(buffer.length, configuration.size());
    EXPECT_EQ(buffer.end, buffer.data + buffer.length);
    EXPECT_EQ(std::memcmp(buffer.data, configuration.data(), configuration.size()), 0);

    auto reads = RecordsOf(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
    // The first request is just long enough to learn wTotalLength, and the second asks for exactly
    // that many bytes.
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].requestedLength, 9u);
    EXPECT_EQ(reads[1].requestedLength, configuration.size());

    // Looks the copy up by address among the blocks still allocated, to check that it carries the
    // configuration tag and lies in nonpaged pool.
    std::vector<sim::PoolBlock> blocks = sim::OutstandingPool();
    bool tagged = false;
    for (const sim::PoolBlock& block : blocks) {
        tagged = tagged || (block.address == buffer.data && block.tag == PoolTag::UsbConfiguration &&
                            block.type == NonPagedPool);
    }
    EXPECT_TRUE(tagged);
}

TEST_F(ConfigBufferTest, TotalOfExactly4096IsAcceptedAndOneMoreIsNot)
{
    ASSERT_EQ(FetchFrom(PaddedConfiguration(4096)), STATUS_SUCCESS);
    EXPECT_EQ(buffer.length, 4096u);

    // The buffer still holds the 4096 bytes of the first fetch here, so the empty fields below
    // also show that a refused fetch does not leave the earlier copy behind.
    EXPECT_EQ(FetchFrom(PaddedConfiguration(4097)), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.length, 0u);
    // Only the head was read: the limit is applied to the total it announces, before the whole
    // configuration is requested.
    EXPECT_EQ(RecordsOf(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE).size(), 1u);
}

// One way for the two reads of a fetch to go wrong. CompleteInline marks the read that is to
// succeed, which keeps the other fault lined up with the read it is meant for.
struct FetchFailureCase {
    const char* name;
    simusb::Fault first;   // fault for the head read
    simusb::Fault second;  // fault for the whole read
    NTSTATUS expected;
};

// GoogleTest finds this overload by argument lookup and prints the case by name instead of dumping
// its bytes.
void PrintTo(const FetchFailureCase& c, std::ostream* out)
{
    *out << c.name;
}

class FetchFailureTest : public ConfigBufferTest,
                         public ::testing::WithParamInterface<FetchFailureCase> {};

TEST_P(FetchFailureTest, LeavesTheBufferEmpty)
{
    const FetchFailureCase& c = GetParam();
    Serve(DeviceDescriptor(), {Configuration(1, GappedInterfaces())});
    buffer.deviceLink = link.get();
    // Faults are used up in the order they are set, one for each descriptor request, so these two
    // calls must not be swapped.
    device->SetFault(simusb::RequestKind::Descriptor, c.first);
    device->SetFault(simusb::RequestKind::Descriptor, c.second);
    EXPECT_EQ(buffer.Fetch(0, 2500), c.expected);
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.length, 0u);
    EXPECT_EQ(buffer.end, nullptr);
}

// A status from the stack is passed on as it is. The two short reads carry no error of their own,
// yet 5 or 4 bytes cannot hold the 9-byte head, so Fetch reports STATUS_UNSUCCESSFUL itself. The
// silent device relies on the finite limit given to Fetch; with no limit the call would keep
// waiting.
INSTANTIATE_TEST_SUITE_P(
    Failures, FetchFailureTest,
    ::testing::Values(
        FetchFailureCase{"ShortHead", simusb::Fault::Short(5), simusb::Fault::CompleteInline(),
                         STATUS_UNSUCCESSFUL},
        FetchFailureCase{"HeadReadFails", simusb::Fault::Fail(STATUS_DEVICE_DATA_ERROR),
                         simusb::Fault::CompleteInline(), STATUS_DEVICE_DATA_ERROR},
        FetchFailureCase{"WholeReadFails", simusb::Fault::CompleteInline(),
                         simusb::Fault::Fail(STATUS_IO_DEVICE_ERROR), STATUS_IO_DEVICE_ERROR},
        FetchFailureCase{"WholeReadTimesOut", simusb::Fault::CompleteInline(),
                         simusb::Fault::NeverComplete(), STATUS_IO_TIMEOUT},
        FetchFailureCase{"WholeReadShorterThanTheHead", simusb::Fault::CompleteInline(),
                         simusb::Fault::Short(4), STATUS_UNSUCCESSFUL}),
    [](const ::testing::TestParamInfo<FetchFailureCase>& info) { return info.param.name; });

TEST_F(ConfigBufferTest, NoMemoryForTheCopyLeavesTheBufferEmpty)
{
    Serve(DeviceDescriptor(), {Configuration(1, GappedInterfaces())});
    buffer.deviceLink = link.get();
    // Failing by tag hits the configuration's own block however many other allocations the fetch
    // makes before it.
    sim::FailEveryAllocationWithTag(PoolTag::UsbConfiguration);
    EXPECT_EQ(buffer.Fetch(0, 2500), STATUS_NO_MEMORY);
    EXPECT_EQ(buffer.data, nullptr);
}

TEST_F(ConfigBufferTest, TotalBelowTheHeadIsRefused)
{
    Bytes configuration = Configuration(1, GappedInterfaces());
    // Both bytes of wTotalLength are overwritten, so the announced total is 4, less than the 9
    // bytes that announce it.
    configuration[2] = 4;
    configuration[3] = 0;
    EXPECT_EQ(FetchFrom(configuration), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(buffer.data, nullptr);
}

// A short second read is accepted as long as the head is whole. The header still announces the
// full total, so searches have to stop at `end` and not at wTotalLength. The second interface
// descriptor starts at offset 25 and would need to reach 34, but the data ends at 30.
TEST_F(ConfigBufferTest, ShortWholeReadCoversOnlyWhatArrived)
{
    Serve(DeviceDescriptor(), {Configuration(1, GappedInterfaces())});
    buffer.deviceLink = link.get();
    device->SetFault(simusb::RequestKind::Descriptor, simusb::Fault::CompleteInline());
    // Head, first interface and its endpoint, and 5 bytes of the next one.
    device->SetFault(simusb::RequestKind::Descriptor, simusb::Fault::Short(9 + 9 + 7 + 5));
    ASSERT_EQ(buffer.Fetch(0, 2500), STATUS_SUCCESS);
    EXPECT_EQ(buffer.length, 30u);
    EXPECT_EQ(buffer.end, buffer.data + 30);
    // The cut interface descriptor is not found.
    auto interfaces = AllInterfaces();
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0]->bInterfaceNumber, 0);
    // The number byte of the cut descriptor, at offset 27, did arrive. A match on it alone is not
    // enough; the descriptor must be whole.
    EXPECT_EQ(buffer.FindInterface(nullptr, 2, -1, -1, -1, -1), nullptr);
}

TEST_F(ConfigBufferTest, FindNextNeverReturnsTheConfigurationItself)
{
    ASSERT_EQ(FetchFrom(Configuration(1, GappedInterfaces())), STATUS_SUCCESS);
    // A search from null starts behind the 9-byte head, so even the head's own type finds nothing.
    EXPECT_EQ(buffer.FindNext(nullptr, USB_CONFIGURATION_DESCRIPTOR_TYPE), nullptr);
    PUCHAR first = buffer.FindNext(nullptr, USB_INTERFACE_DESCRIPTOR_TYPE);
    ASSERT_EQ(first, buffer.data + 9);
    // FindNext begins after the descriptor it is given, unlike FindInterface, which begins at it.
    // The endpoint follows at 9 + 9 = 18.
    PUCHAR endpoint = buffer.FindNext(first, USB_ENDPOINT_DESCRIPTOR_TYPE);
    ASSERT_EQ(endpoint, buffer.data + 18);
}

TEST_F(ConfigBufferTest, FindInterfaceMatchesKeysAndReturnsItsOwnPosition)
{
    ASSERT_EQ(FetchFrom(Configuration(1, GappedInterfaces())), STATUS_SUCCESS);
    PUSB_INTERFACE_DESCRIPTOR alternate = buffer.FindInterface(nullptr, 2, 1, -1, -1, -1);
    ASSERT_NE(alternate, nullptr);
    EXPECT_EQ(alternate->bNumEndpoints, 2);
    // Passing a result back in returns the same descriptor, which is why a caller that wants the
    // next one has to step by bLength first.
    EXPECT_EQ(buffer.FindInterface(reinterpret_cast<PUCHAR>(alternate), 2, 1, -1, -1, -1), alternate);
    // All keys that are not -1 must match together: the same class and subclass with another
    // protocol find nothing in the next check.
    EXPECT_NE(buffer.FindInterface(nullptr, -1, -1, 0x02, 0x02, 0x01), nullptr);
    EXPECT_EQ(buffer.FindInterface(nullptr, -1, -1, 0x02, 0x02, 0xFF), nullptr);
    // Keys outside a byte never match.
    EXPECT_EQ(buffer.FindInterface(nullptr, 0x100, -1, -1, -1, -1), nullptr);
    // Number 1 is a gap between interfaces 0 and 2, so the number is compared with the
    // descriptor's field and not used as a position.
    EXPECT_EQ(buffer.FindInterface(nullptr, 1, -1, -1, -1, -1), nullptr);

    // Each alternate setting has a descriptor of its own, in the order 0/0, 2/0, 2/1, 3/0 and 3/1
    // as number and setting. Index 2 is therefore setting 1 of interface 2, and index 4 the
    // setting of interface 3 that has no endpoints.
    auto all = AllInterfaces();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[2]->bAlternateSetting, 1);
    EXPECT_EQ(all[4]->bNumEndpoints, 0);
}

// Configurations a broken or hostile device might send. Every search must end
// cleanly (AddressSanitizer proves the "cleanly") and find only what is whole.
struct MalformedCase {
    const char* name;
    Bytes tail;                // after a 9-byte head and a whole interface 0
    size_t wholeInterfaces;    // interface descriptors a search may find
};

void PrintTo(const MalformedCase& c, std::ostream* out)
{
    *out << c.name;
}

class MalformedConfigurationTest : public ConfigBufferTest,
                                   public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedConfigurationTest, SearchesEndInsideTheBuffer)
{
    const MalformedCase& c = GetParam();
    // The total at offsets 2 and 3 starts as zero and is filled in once the tail is attached, so
    // it agrees with the bytes served and only the chain of descriptors is malformed.
    Bytes configuration = {9, 2, 0, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 0xFF, 0, 0, 0};
    configuration.insert(configuration.end(), c.tail.begin(), c.tail.end());
    configuration[2] = uint8_t(configuration.size());
    configuration[3] = uint8_t(configuration.size() >> 8);
    // Fetch does not judge the descriptors behind the head; coping with a bad tail is left to the
    // searches.
    ASSERT_EQ(FetchFrom(configuration), STATUS_SUCCESS);

    EXPECT_EQ(AllInterfaces().size(), c.wholeInterfaces);
    for (int type : {USB_INTERFACE_DESCRIPTOR_TYPE, USB_ENDPOINT_DESCRIPTOR_TYPE,
                     USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE, 0x24}) {
        size_t steps = 0;
        for (PUCHAR p = buffer.FindNext(nullptr, UCHAR(type)); p != nullptr;
             p = buffer.FindNext(p, UCHAR(type))) {
            // Each result must end at or before `end` by its own length byte, so a caller may read
            // all of it.
            ASSERT_LE(p + p[0], buffer.end);
            // A descriptor takes at least two bytes and a fetched total is at most 4096, so a walk
            // that advances stays well below this count. The limit turns an endless walk into a
            // failure.
            ASSERT_LT(++steps, 4096u) << "walk does not advance";
        }
    }
}

// Lengths 0 and 1 cannot cover a descriptor's own two-byte header, so the walk has to stop there.
// A 5-byte interface fits its stated length but not the 9-byte layout: it is not returned, yet it
// can be stepped over, so the whole interface behind it raises the count to 2.
INSTANTIATE_TEST_SUITE_P(
    Malformed, MalformedConfigurationTest,
    ::testing::Values(
        MalformedCase{"ZeroLength", {0, 4, 1, 0, 0, 0xFF, 0, 0, 0}, 1},
        MalformedCase{"LengthOne", {1, 4, 1, 0, 0, 0xFF, 0, 0, 0}, 1},
        MalformedCase{"RunsPastTheEnd", {200, 0x24, 1, 2, 3}, 1},
        MalformedCase{"TruncatedInterface", {5, 4, 1, 0, 0}, 1},
        MalformedCase{"InterfaceShorterThanItsLayout", {5, 4, 1, 0, 0, 9, 4, 2, 0, 0, 0xFF, 0, 0, 0}, 2},
        MalformedCase{"TwoBytesLeft", {9, 4}, 1},
        MalformedCase{"AssociationCut", {4, 11, 0, 2}, 1}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return info.param.name; });

// A device below the link that answers the n-th descriptor read with the n-th
// byte string of `answers`, as much of it as the request has room for.
class ScriptedDescriptorDevice {
public:
    explicit ScriptedDescriptorDevice(std::vector<Bytes> answers) : answers(std::move(answers))
    {
        driver = sim::CreateDriverObject(u"\\Driver\\scripteddescriptors");
        driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Dispatch;
        // The device extension has room for one pointer, sizeof(this). The next statement stores
        // this object's address there, which is how the static Dispatch gets back to the script.
        EXPECT_EQ(IoCreateDevice(driver, sizeof(this), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
                  STATUS_SUCCESS);
        *static_cast<ScriptedDescriptorDevice**>(device->DeviceExtension) = this;
        // A device created outside DriverEntry has to clear this flag itself, since the I/O
        // manager does so only for devices created there.
        device->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    ~ScriptedDescriptorDevice() { IoDeleteDevice(device); }

    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;
    std::vector<Bytes> answers;
    // Index of the next answer and also the number of reads answered. A read beyond the script
    // fails and leaves it unchanged.
    size_t reads = 0;

private:
    static NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT device, PIRP irp)
    {
        auto self = *static_cast<ScriptedDescriptorDevice**>(device->DeviceExtension);
        // USB requests carry their URB in Argument1 of the stack location. The handler takes each
        // one to be a descriptor request and does not look at the function code.
        auto urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
        struct _URB_CONTROL_DESCRIPTOR_REQUEST& request = urb->UrbControlDescriptorRequest;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        if (self->reads < self->answers.size()) {
            const Bytes& answer = self->answers[self->reads++];
            // The 9-byte head read gets just the first 9 bytes of its answer. The bound also
            // prevents a long answer from overrunning the caller's buffer.
            ULONG count = std::min<ULONG>(request.TransferBufferLength, ULONG(answer.size()));
            std::memcpy(request.TransferBuffer, answer.data(), count);
            // The field is the room available on the way in and the bytes transferred on the way
            // out.
            request.TransferBufferLength = count;
            status = STATUS_SUCCESS;
        }
        irp->IoStatus.Status = status;
        // The IRP may be gone once it is completed, so the return below uses the local status and
        // not the IRP's.
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
};

// The copy is handed to the USB stack as the configuration to select, which
// reads it as far as its wTotalLength: a second answer that claims more than
// the first must not be kept.
TEST_F(ConfigBufferTest, WholeReadWhoseTotalDiffersFromTheHeadIsRefused)
{
    Bytes configuration = Configuration(1, GappedInterfaces());
    Bytes grown = configuration;
    grown[2] = uint8_t(configuration.size() + 200);
    Bytes shrunk = configuration;
    shrunk[2] = uint8_t(configuration.size() - 7);
    // The first answer is the unchanged configuration in every case, so the size of the second
    // request does not vary; only the second answer does.
    const struct {
        const char* name;
        Bytes second;
        NTSTATUS expected;
    } cases[] = {
        {"same answer twice", configuration, STATUS_SUCCESS},
        {"second answer claims more", grown, STATUS_UNSUCCESSFUL},
        {"second answer claims less", shrunk, STATUS_UNSUCCESSFUL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the link that points at it, so the device is deleted after that link is
        // destroyed.
        ScriptedDescriptorDevice below({configuration, c.second});
        UsbDeviceLink scriptedLink;
        scriptedLink.target = below.device;
        scriptedLink.pdo = below.device;
        buffer.deviceLink = &scriptedLink;
        EXPECT_EQ(buffer.Fetch(0, 2500), c.expected);
        // Both reads take place even when the result is refused, because the totals can only be
        // compared once the second answer is there.
        EXPECT_EQ(below.reads, 2u);
        if (c.expected == STATUS_SUCCESS) {
            ASSERT_NE(buffer.data, nullptr);
            EXPECT_EQ(buffer.Header()->wTotalLength, buffer.length);
        } else {
            EXPECT_EQ(buffer.data, nullptr);
            EXPECT_EQ(buffer.length, 0u);
        }
        // Empties the buffer before this round's device and link go out of scope, so the next case
        // starts without a copy.
        buffer.Release();
    }
}

TEST_F(ConfigBufferTest, AdoptTakesTheLengthFromTheDescriptorAndReleaseFreesIt)
{
    Bytes configuration = Configuration(1, GappedInterfaces());
    // The block bears a different tag from the one Fetch uses, so Release has to cope with blocks
    // from either source.
    PVOID block = PoolAllocate(NonPagedPool, configuration.size(), PoolTag::ChildConfiguration, true);
    ASSERT_NE(block, nullptr);
    std::memcpy(block, configuration.data(), configuration.size());
    // No size is passed along, so the block must really hold as many bytes as its wTotalLength
    // says. From here on the buffer owns it, and the test must not free it.
    buffer.Adopt(block);
    EXPECT_EQ(buffer.length, configuration.size());
    EXPECT_EQ(buffer.end, buffer.data + configuration.size());
    buffer.Release();
    EXPECT_EQ(buffer.data, nullptr);
    // Only the address is compared; the freed block is not read.
    for (const sim::PoolBlock& held : sim::OutstandingPool()) {
        EXPECT_NE(held.address, block);
    }
    buffer.Release();  // an empty buffer is left alone
}

}  // namespace
}  // namespace usbtest
