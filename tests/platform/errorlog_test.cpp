// The system error log: allocation limits, the written entry's bytes, and
// entries that are freed, written twice or forgotten.
#include "kernel_test.h"
#include "simkernel/registry.h"

#include <cstring>

namespace {

// The tests take entries from IoAllocateErrorLogEntry and end them by a write or a free, except
// the last test, which does neither. The outcome is read back through the simulator:
// PendingErrorLogEntries counts entries allocated but not yet ended, and ErrorLogEntries returns
// those that were written. The driver and device members are zero-initialised and serve only as
// the I/O object named in the allocation.
class ErrorLogTest : public sim::test::KernelTest {
protected:
    DRIVER_OBJECT driver{};
    DEVICE_OBJECT device{};
};

TEST_F(ErrorLogTest, AllocationRespectsTheSizeLimits)
{
    const UCHAR fixed = UCHAR(FIELD_OFFSET(IO_ERROR_LOG_PACKET, DumpData));
    struct Case {
        const char* label;
        // The null case asks for 104 bytes, a size the next test is granted, so only the missing
        // object can make it fail.
        PVOID object;
        UCHAR size;
        bool succeeds;
    } cases[] = {
        {"packet without dump data", &driver, fixed, true},
        {"shorter than the packet", &driver, UCHAR(fixed - 1), false},
        {"the maximum", &device, ERROR_LOG_MAXIMUM_SIZE, true},
        {"above the maximum", &device, ERROR_LOG_MAXIMUM_SIZE + 1, false},
        {"no I/O object", nullptr, 104, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PVOID entry = IoAllocateErrorLogEntry(c.object, c.size);
        EXPECT_EQ(entry != nullptr, c.succeeds);
        if (entry != nullptr) {
            IoFreeErrorLogEntry(entry);
        }
    }
    EXPECT_EQ(sim::PendingErrorLogEntries(), 0u);
    EXPECT_TRUE(sim::ErrorLogEntries().empty());
}

TEST_F(ErrorLogTest, WrittenEntryKeepsItsBytesAndObject)
{
    static const WCHAR text[] = WTEXT("Unable to create device object.");
    // The text has 31 characters plus a terminator: 32 * 2 = 64 bytes, and 40 + 64 = 104.
    const UCHAR size = UCHAR(40 + sizeof text);
    ASSERT_EQ(size, 104);
    auto packet = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(&driver, size));
    ASSERT_NE(packet, nullptr);
    // A new entry arrives with arbitrary bytes, so fields not set below would otherwise hold
    // garbage.
    std::memset(packet, 0, size);
    packet->NumberOfStrings = 1;
    packet->StringOffset = 40;
    packet->ErrorCode = NTSTATUS(0xE0070003u);
    packet->FinalStatus = STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(reinterpret_cast<uint8_t*>(packet) + 40, text, sizeof text);
    // Copied before the write, because the write gives the packet away and it must not be read
    // afterwards.
    std::vector<uint8_t> filled(reinterpret_cast<uint8_t*>(packet),
                                reinterpret_cast<uint8_t*>(packet) + size);
    EXPECT_EQ(sim::PendingErrorLogEntries(), 1u);

    IoWriteErrorLogEntry(packet);

    std::vector<sim::ErrorLogEntry> entries = sim::ErrorLogEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].ioObject, &driver);
    EXPECT_EQ(entries[0].size, 104u);
    EXPECT_EQ(entries[0].bytes, filled);
    EXPECT_EQ(entries[0].Packet().ErrorCode, NTSTATUS(0xE0070003u));
    EXPECT_EQ(entries[0].Packet().FinalStatus, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(entries[0].Strings(), std::vector<std::u16string>{u"Unable to create device object."});
    EXPECT_EQ(sim::PendingErrorLogEntries(), 0u);
}

TEST_F(ErrorLogTest, NewEntryIsNotZeroed)
{
    auto bytes = static_cast<uint8_t*>(IoAllocateErrorLogEntry(&driver, 48));
    ASSERT_NE(bytes, nullptr);
    // The first and last bytes are ORed, so this fails only if both are zero.
    EXPECT_NE(bytes[0] | bytes[47], 0) << "a driver must fill the whole packet itself";
    IoFreeErrorLogEntry(bytes);
}

TEST_F(ErrorLogTest, AllocationFailsUnderPoolFaultInjection)
{
    // Only the next allocation fails; the second, identical request must succeed.
    sim::FailNth(sim::Fault::PoolAllocation, 1);
    EXPECT_EQ(IoAllocateErrorLogEntry(&driver, 64), nullptr);
    PVOID entry = IoAllocateErrorLogEntry(&driver, 64);
    EXPECT_NE(entry, nullptr);
    IoFreeErrorLogEntry(entry);
}

TEST_F(ErrorLogTest, FreedEntryIsNotLoggedAndEntriesGoOnlyOnce)
{
    PVOID freed = IoAllocateErrorLogEntry(&device, 64);
    ASSERT_NE(freed, nullptr);
    IoFreeErrorLogEntry(freed);
    EXPECT_TRUE(sim::ErrorLogEntries().empty());

    PVOID written = IoAllocateErrorLogEntry(&device, 64);
    ASSERT_NE(written, nullptr);
    std::memset(written, 0, 64);
    IoWriteErrorLogEntry(written);
    // The first write ended the entry, so its pointer is now as invalid as a stack buffer's.
    EXPECT_FINDING(sim::rule::BadParameter, IoWriteErrorLogEntry(written));
    EXPECT_FINDING(sim::rule::BadParameter, IoFreeErrorLogEntry(written));
    uint8_t notAnEntry[64];
    EXPECT_FINDING(sim::rule::BadParameter, IoWriteErrorLogEntry(notAnEntry));
    // Still the one entry from the first write: the refused calls added nothing.
    EXPECT_EQ(sim::ErrorLogEntries().size(), 1u);
}

TEST_F(ErrorLogTest, ForgottenEntryIsReportedAtShutdown)
{
    ASSERT_NE(IoAllocateErrorLogEntry(&driver, 64), nullptr);
    // Shutting down inside the test raises the leak finding where TakeFindings can collect it.
    sim::Shutdown();
    EXPECT_EQ(sim::TakeFindings(sim::rule::PoolLeak).size(), 1u);
    sim::Boot();
}

}  // namespace
