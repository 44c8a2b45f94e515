// Pool objects, counted strings, intrusive lists, wide strings and
// multi-strings, registry settings, waits and the spin-lock guard.
#include "framework/counted_string.h"
#include "framework/intrusive_list.h"
#include "framework/pool.h"
#include "framework/registry_key.h"
#include "framework/spin_lock_guard.h"
#include "framework/wait.h"
#include "framework/wide_string.h"
#include "framework_test.h"
#include "simkernel/registry.h"

#include <cstddef>
#include <cstring>

namespace framework_test {
namespace {

// Checks the framework's small helper types one by one on a simulated kernel, without loading the
// test driver. Ownership is checked by asking the simulation which pool blocks and registry
// handles are still open, and failure paths are reached by making the next pool allocation fail.
// RegistryKeyTest adds a device declared as a PDO, whose hardware key is reached both through
// RegistryKey and through the simulation's own functions, so that each side checks the other. The
// wait tests run on a virtual clock and can therefore demand exact times.
class SupportTypesTest : public sim::test::KernelTest {};

// Copies the whole buffer, zeros included. A std::u16string built from the pointer would stop at
// the first zero and hide the rest of a multi-string.
std::vector<char16_t> Characters(const WideString& text)
{
    return std::vector<char16_t>(text.buffer, text.buffer + text.byteLength / 2);
}

// The result points into the vector passed in, so callers keep that vector in a variable for as
// long as they use the block.
const sim::PoolBlock* FindBlock(const std::vector<sim::PoolBlock>& blocks, const void* address)
{
    for (const sim::PoolBlock& block : blocks) {
        if (block.address == address) {
            return &block;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
TEST_F(SupportTypesTest, CountedStringBorrowsTextAndOwnsWhatItAllocates)
{
    CountedString borrowed(u"abc");
    // Lengths are in bytes: three characters are 6, and MaximumLength counts the terminator as
    // well, giving 8.
    EXPECT_EQ(borrowed.Length, 6);
    EXPECT_EQ(borrowed.MaximumLength, 8);
    EXPECT_EQ(borrowed.ownership, StringOwnership::Borrowed);
    // Kept because Release clears Buffer. The comparison below shows that the borrowed text itself
    // was left alone.
    const char16_t* text = borrowed.Buffer;
    borrowed.Release();  // frees nothing: the sim would report an unknown block
    EXPECT_EQ(borrowed.Buffer, nullptr);
    EXPECT_EQ(borrowed.Length, 0);
    EXPECT_EQ(borrowed.MaximumLength, 0);
    EXPECT_EQ(std::u16string(text), u"abc");

    CountedString none;
    EXPECT_EQ(none.Buffer, nullptr);
    EXPECT_EQ(none.Length, 0);
    EXPECT_EQ(none.MaximumLength, 0);

    {
        CountedString owned(u"abc");
        // The size is in bytes, so 10 gives room for the 5 zeroed characters checked below. The
        // string still borrows a literal at this point, which Allocate has to let go of without
        // freeing it.
        PWCH buffer = owned.Allocate(NonPagedPool, 10, PoolTag::RegistryPath);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(owned.Buffer, buffer);
        EXPECT_EQ(owned.ownership, StringOwnership::PoolOwned);
        EXPECT_EQ(owned.MaximumLength, 10);
        EXPECT_EQ(owned.Length, 0);  // released first, then left at 0
        for (int i = 0; i < 5; i++) {
            EXPECT_EQ(buffer[i], 0);
        }
        auto blocks = sim::OutstandingPool();
        const sim::PoolBlock* block = FindBlock(blocks, buffer);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(sim::TagName(block->tag), "UStr");
    }
    EXPECT_EQ(sim::OutstandingPoolBytes(), 0u) << "the destructor frees an owned buffer";

    CountedString failed;
    // Makes the next pool allocation fail. The string must then not claim any capacity.
    sim::FailNth(sim::Fault::PoolAllocation, 1);
    EXPECT_EQ(failed.Allocate(PagedPool, 10, PoolTag::RegistryPath), nullptr);
    EXPECT_EQ(failed.MaximumLength, 0);
}

// ---------------------------------------------------------------------------
struct Element {
    // Keeps the link away from offset 0, so that a list which mixed up the address of a link with
    // that of its element would fail here.
    ULONG before[3] = {};
    LIST_ENTRY link;
    int value;
};

TEST_F(SupportTypesTest, IntrusiveListKeepsInsertionOrderAndSelfLinksRemovedElements)
{
    // The list works on links and needs this offset to get from a link back to its element.
    IntrusiveListOf<Element> list(offsetof(Element, link));
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.RemoveHead(), nullptr);
    // A null argument asks for the first element, which an empty list does not have. The walk
    // below starts the same way.
    EXPECT_EQ(list.Next(nullptr), nullptr);
    EXPECT_EQ(list.anchor.Flink, &list.anchor);
    EXPECT_EQ(list.anchor.Blink, &list.anchor);

    Element elements[3];
    for (int i = 0; i < 3; i++) {
        elements[i].value = i;
        // The member has no initial value, so it must be linked to itself before IsLinked or
        // Remove may look at it.
        IntrusiveList::InitializeLink(&elements[i].link);
        EXPECT_FALSE(IntrusiveList::IsLinked(&elements[i].link));
        list.InsertTail(&elements[i]);
        EXPECT_TRUE(IntrusiveList::IsLinked(&elements[i].link));
    }
    EXPECT_EQ(list.anchor.Flink, &elements[0].link);
    EXPECT_EQ(list.anchor.Blink, &elements[2].link);

    std::vector<int> walked;
    for (Element* e = list.Next(nullptr); e != nullptr; e = list.Next(e)) {
        walked.push_back(e->value);
    }
    EXPECT_EQ(walked, (std::vector<int>{0, 1, 2}));

    list.Remove(&elements[1]);
    EXPECT_EQ(elements[1].link.Flink, &elements[1].link);
    EXPECT_EQ(elements[1].link.Blink, &elements[1].link);
    // Works because the element is linked to itself: unlinking it again writes nothing but its own
    // two pointers.
    list.Remove(&elements[1]);  // in no list: nothing changes
    EXPECT_EQ(list.Next(&elements[0]), &elements[2]);

    EXPECT_EQ(list.RemoveHead(), &elements[0]);
    EXPECT_EQ(elements[0].link.Flink, &elements[0].link);
    EXPECT_EQ(list.RemoveHead(), &elements[2]);
    EXPECT_EQ(elements[2].link.Blink, &elements[2].link);
    EXPECT_EQ(list.RemoveHead(), nullptr);
    EXPECT_TRUE(list.IsEmpty());
}

// ---------------------------------------------------------------------------
TEST_F(SupportTypesTest, SetTextHoldsOneTerminatedString)
{
    // The sizes include the terminator: 5 + 1 characters are 12 bytes, an empty text still takes
    // 2, and the 27 characters of the device ID come to 56.
    const struct {
        const char16_t* text;
        ULONG bytes;
    } cases[] = {{u"hello", 12}, {u"", 2}, {u"USB\\VID_1234&PID_5678&MI_00", 56}};
    for (const auto& c : cases) {
        WideString text;
        ASSERT_TRUE(text.SetText(c.text, PagedPool));
        EXPECT_EQ(text.byteLength, c.bytes);
        EXPECT_EQ(std::u16string(text.buffer), std::u16string(c.text));
        // The terminator is the last character the size covers: for 12 bytes that is index 5.
        EXPECT_EQ(text.buffer[c.bytes / 2 - 1], 0);
        auto blocks = sim::OutstandingPool();
        const sim::PoolBlock* block = FindBlock(blocks, text.buffer);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(sim::TagName(block->tag), "StrB");
        EXPECT_EQ(block->type, PagedPool);
        EXPECT_EQ(block->size, c.bytes);
    }
    EXPECT_EQ(sim::OutstandingPoolBytes(), 0u);
}

TEST_F(SupportTypesTest, SetTextReplacesTheOldTextAndEmptiesTheStringWhenItFails)
{
    WideString text;
    ASSERT_TRUE(text.SetText(u"first", NonPagedPool));
    ASSERT_TRUE(text.SetText(u"second one", NonPagedPool));
    EXPECT_EQ(std::u16string(text.buffer), u"second one");
    // One block means that the first text was freed when the second replaced it.
    EXPECT_EQ(sim::OutstandingPool().size(), 1u);

    sim::FailNth(sim::Fault::PoolAllocation, 1);
    // The old text is gone after a failed SetText, and the string is empty. AppendToMultiString
    // behaves differently and keeps what it had.
    EXPECT_FALSE(text.SetText(u"third", NonPagedPool));
    EXPECT_EQ(text.buffer, nullptr);
    EXPECT_EQ(text.byteLength, 0u);
    EXPECT_EQ(sim::OutstandingPoolBytes(), 0u);
}

TEST_F(SupportTypesTest, AppendToMultiStringBuildsAListEndedByAnExtraZero)
{
    WideString list;
    ASSERT_TRUE(list.AppendToMultiString(u"A", PagedPool));
    // One character, its terminator and the zero that ends the list: 3 * 2 = 6 bytes.
    EXPECT_EQ(list.byteLength, 6u);
    EXPECT_EQ(Characters(list), (std::vector<char16_t>{u'A', 0, 0}));
    ASSERT_TRUE(list.AppendToMultiString(u"BC", PagedPool));
    // The new string starts where the closing zero was, and a new closing zero follows it. It
    // therefore adds its own length plus a terminator: 6 + (2 + 1) * 2 = 12.
    EXPECT_EQ(list.byteLength, 12u);
    EXPECT_EQ(Characters(list), (std::vector<char16_t>{u'A', 0, u'B', u'C', 0, 0}));
    ASSERT_TRUE(list.AppendToMultiString(u"D", PagedPool));
    EXPECT_EQ(list.byteLength, 16u);
    EXPECT_EQ(Characters(list), (std::vector<char16_t>{u'A', 0, u'B', u'C', 0, u'D', 0, 0}));
    ASSERT_TRUE(list.AppendToMultiString(u"", PagedPool));
    // An empty string adds just its terminator: 16 + 2 = 18.
    EXPECT_EQ(list.byteLength, 18u);
    EXPECT_EQ(sim::OutstandingPool().size(), 1u) << "the old buffer is freed";
    list.Release();
    EXPECT_EQ(list.buffer, nullptr);
    EXPECT_EQ(list.byteLength, 0u);
    EXPECT_EQ(sim::OutstandingPoolBytes(), 0u);
}

TEST_F(SupportTypesTest, AFailedAppendKeepsTheListAsItWas)
{
    // Covers a list without a buffer, one of 8 bytes and one of 14, as the first XY takes 8 bytes
    // and the second adds 6.
    const struct {
        const char* name;
        int appendedBefore;
    } cases[] = {{"empty", 0}, {"one string", 1}, {"two strings", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WideString list;
        for (int i = 0; i < c.appendedBefore; i++) {
            ASSERT_TRUE(list.AppendToMultiString(u"XY", NonPagedPool));
        }
        PWCHAR buffer = list.buffer;
        ULONG bytes = list.byteLength;
        // A copy, since comparing the pointer alone would miss a change made inside the old
        // buffer. An empty list has a null buffer, which must not be read.
        std::vector<char16_t> contents = buffer ? Characters(list) : std::vector<char16_t>{};

        sim::FailNth(sim::Fault::PoolAllocation, 1);
        EXPECT_FALSE(list.AppendToMultiString(u"lost", NonPagedPool));
        EXPECT_EQ(list.buffer, buffer);
        EXPECT_EQ(list.byteLength, bytes);
        if (buffer != nullptr) {
            EXPECT_EQ(Characters(list), contents);
        }
        // The list still grows afterwards.
        ASSERT_TRUE(list.AppendToMultiString(u"Z", NonPagedPool));
        // Z and its terminator add 4 bytes, and a list that was empty also needs 2 for the closing
        // zero. The sizes 0, 8 and 14 become 6, 12 and 18.
        EXPECT_EQ(list.byteLength, (bytes == 0 ? 2u : bytes) + 4u);
        // The buffer ends in Z and two zeros, so Z is third from the end: index 0 for 6 bytes.
        EXPECT_EQ(list.buffer[list.byteLength / 2 - 3], u'Z');
    }
    EXPECT_EQ(sim::OutstandingPoolBytes(), 0u);
}

TEST_F(SupportTypesTest, WideStringObjectsGoBackToThePoolThroughTheirDestructor)
{
    auto* text = new WideString();
    ASSERT_NE(text, nullptr);
    ASSERT_TRUE(text->SetText(u"abc", NonPagedPool));
    // Two blocks: the object itself, which also comes from the pool, and its text. The delete has
    // to give back both.
    EXPECT_EQ(sim::OutstandingPool().size(), 2u);
    delete text;
    EXPECT_EQ(sim::OutstandingPoolBytes(), 0u);
}

// ---------------------------------------------------------------------------
class RegistryKeyTest : public SupportTypesTest {
protected:
    void SetUp() override
    {
        SupportTypesTest::SetUp();
        pdo = std::make_unique<LowerDevice>(u"\\Driver\\pdo");
        // The hardware key can be opened for a device declared as a PDO; the open and close test
        // shows that it fails for one that is not.
        sim::DeclarePdo(pdo->device);
    }
    void TearDown() override
    {
        // The device must be destroyed while the simulated machine still exists, so it goes before
        // the base class tears that down.
        pdo.reset();
        SupportTypesTest::TearDown();
    }
    std::unique_ptr<LowerDevice> pdo;
};

TEST_F(RegistryKeyTest, OpenAndCloseTheHardwareKey)
{
    RegistryKey key;
    ASSERT_EQ(key.Open(pdo->device, PLUGPLAY_REGKEY_DEVICE, KEY_READ), STATUS_SUCCESS);
    EXPECT_NE(key.handle, nullptr);
    EXPECT_EQ(sim::OpenRegistryHandles(), 1u);
    // Opening again closes the first handle.
    ASSERT_EQ(key.Open(pdo->device, PLUGPLAY_REGKEY_DEVICE, KEY_READ), STATUS_SUCCESS);
    // Still one and not two: a second Open that merely overwrote the handle would leak the first.
    EXPECT_EQ(sim::OpenRegistryHandles(), 1u);
    key.Close();
    EXPECT_EQ(key.handle, nullptr);
    EXPECT_EQ(sim::OpenRegistryHandles(), 0u);

    LowerDevice notAPdo(u"\\Driver\\fdo");
    // Without the declaration as a PDO the open fails. The handle stays null, so there is nothing
    // for the destructor to close.
    EXPECT_FALSE(NT_SUCCESS(key.Open(notAPdo.device, PLUGPLAY_REGKEY_DEVICE, KEY_READ)));
    EXPECT_EQ(key.handle, nullptr);
    {
        RegistryKey scoped;
        ASSERT_EQ(scoped.Open(pdo->device, PLUGPLAY_REGKEY_DEVICE, KEY_READ), STATUS_SUCCESS);
    }
    EXPECT_EQ(sim::OpenRegistryHandles(), 0u) << "the destructor closes";
}

TEST_F(RegistryKeyTest, ReadDwordAcceptsOnlyAFourByteDword)
{
    const uint16_t shortData = 7;
    // More than four bytes are accepted and the first four are used: 78 56 34 12 in little-endian
    // order read as 0x12345678, and the FF bytes are ignored.
    const uint8_t longData[8] = {0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF};
    sim::SetRegistryDword(pdo->device, PLUGPLAY_REGKEY_DEVICE, u"Dword", 0xCAFE);
    sim::SetRegistryValue(pdo->device, PLUGPLAY_REGKEY_DEVICE, u"Short", REG_DWORD, &shortData, 2);
    sim::SetRegistryValue(pdo->device, PLUGPLAY_REGKEY_DEVICE, u"Long", REG_DWORD, longData, 8);
    sim::SetRegistryString(pdo->device, PLUGPLAY_REGKEY_DEVICE, u"Text", u"12");
    const struct {
        const char16_t* name;
        NTSTATUS status;
        ULONG value;
    } cases[] = {
        {u"Dword", STATUS_SUCCESS, 0xCAFE},
        {u"dWORD", STATUS_SUCCESS, 0xCAFE},
        {u"Long", STATUS_SUCCESS, 0x12345678},
        {u"Short", STATUS_UNSUCCESSFUL, 0},
        {u"Text", STATUS_OBJECT_TYPE_MISMATCH, 0},
        {u"Missing", STATUS_OBJECT_NAME_NOT_FOUND, 0},
    };
    RegistryKey key;
    ASSERT_EQ(key.Open(pdo->device, PLUGPLAY_REGKEY_DEVICE, KEY_READ), STATUS_SUCCESS);
    for (const auto& c : cases) {
        // Builds a narrow string from the range of wide characters, which is lossless here because
        // the names are plain ASCII.
        SCOPED_TRACE(std::string(c.name, c.name + std::u16string(c.name).size()));
        // A start value that no case expects shows that ReadDword writes its output on failure
        // too, setting it to 0.
        ULONG value = 0xDEADBEEF;
        EXPECT_EQ(key.ReadDword(c.name, &value), c.status);
        EXPECT_EQ(value, c.value);
    }
}

TEST_F(RegistryKeyTest, ReadDwordWithDefaultWritesTheDefaultBackOverAnythingUnusable)
{
    const uint16_t shortData = 7;
    sim::SetRegistryDword(pdo->device, PLUGPLAY_REGKEY_DEVICE, u"Present", 3);
    sim::SetRegistryString(pdo->device, PLUGPLAY_REGKEY_DEVICE, u"WrongType", u"1");
    sim::SetRegistryValue(pdo->device, PLUGPLAY_REGKEY_DEVICE, u"Short", REG_DWORD, &shortData, 2);
    const struct {
        const char16_t* name;
        ULONG expected;
        bool writtenBack;
    } cases[] = {
        {u"Present", 3, false},
        {u"Missing", 5, true},
        {u"WrongType", 5, true},
        {u"Short", 5, true},
    };
    RegistryKey key;
    // Write access is needed as well as read access, because the default is stored in the key.
    ASSERT_EQ(key.Open(pdo->device, PLUGPLAY_REGKEY_DEVICE, KEY_READ | KEY_WRITE), STATUS_SUCCESS);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name, c.name + std::u16string(c.name).size()));
        ULONG value = 0xDEADBEEF;
        // It returns no status, so the outcome is judged by the value handed out and by what the
        // key holds afterwards. The string and the two-byte value must both have become a full
        // REG_DWORD of 5.
        key.ReadDwordWithDefault(c.name, 5, &value);
        EXPECT_EQ(value, c.expected);
        auto stored = sim::GetRegistryValue(pdo->device, PLUGPLAY_REGKEY_DEVICE, c.name);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->type, ULONG(REG_DWORD));
        EXPECT_EQ(sim::GetRegistryDword(pdo->device, PLUGPLAY_REGKEY_DEVICE, c.name), c.expected);
    }
    // Only the value that was usable kept its place; nothing else appeared.
    EXPECT_EQ(sim::RegistryValues(pdo->device, PLUGPLAY_REGKEY_DEVICE).size(), 4u);
}

TEST_F(RegistryKeyTest, WriteDwordStoresFourBytes)
{
    RegistryKey key;
    ASSERT_EQ(key.Open(pdo->device, PLUGPLAY_REGKEY_DEVICE, KEY_WRITE), STATUS_SUCCESS);
    EXPECT_EQ(key.WriteDword(u"UsbConfiguration", 0x01020304), STATUS_SUCCESS);
    auto stored = sim::GetRegistryValue(pdo->device, PLUGPLAY_REGKEY_DEVICE, u"UsbConfiguration");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->type, ULONG(REG_DWORD));
    // The low byte comes first, so 0x01020304 is stored as 4, 3, 2, 1.
    EXPECT_EQ(stored->data, (std::vector<uint8_t>{4, 3, 2, 1}));
}

// ---------------------------------------------------------------------------
TEST_F(SupportTypesTest, WaitMillisecondsTimesOutOnTheVirtualClock)
{
    // Nothing signals this event, so each wait has to run its full time.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // 1,000,000 ms is more 100 ns units than 32 bits hold.
    for (ULONG ms : {10u, 2500u, 1000000u}) {
        SCOPED_TRACE(ms);
        int64_t start = sim::Now();
        EXPECT_EQ(WaitMilliseconds(&event, ms), STATUS_TIMEOUT);
        // One millisecond is 10,000 units: 10 ms must take 100,000, and 1,000,000 ms must take
        // 10,000,000,000. A product cut to 32 bits would end the last wait early.
        EXPECT_EQ(sim::Now() - start, int64_t(ms) * 10000);
    }
}

TEST_F(SupportTypesTest, WaitMillisecondsEndsWhenTheObjectIsSignalled)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // Taken before the thread starts, so that its 40 ms delay lies wholly within the measured
    // time.
    int64_t start = sim::Now();
    sim::Thread signaller([&] {
        LARGE_INTEGER delay;
        delay.QuadPart = -40 * 10000;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        KeSetEvent(&event, 0, FALSE);
    });
    EXPECT_EQ(WaitMilliseconds(&event, 10000), STATUS_SUCCESS);
    // The wait ended with the signal at 40 ms, not with its own limit of 10 seconds.
    EXPECT_EQ(sim::Now() - start, 40 * 10000);
    signaller.Join();

    // A notification event stays signalled until it is reset, so this wait returns at once and the
    // clock still stands at 40 ms.
    EXPECT_EQ(WaitMilliseconds(&event, 10), STATUS_SUCCESS) << "already signalled";
    EXPECT_EQ(sim::Now() - start, 40 * 10000);
}

// ---------------------------------------------------------------------------
TEST_F(SupportTypesTest, SpinLockGuardRestoresTheIrqlItFound)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // The guard has to return to the level it found, not simply to PASSIVE_LEVEL. Starting at
    // DISPATCH_LEVEL, the level stays the same throughout.
    for (KIRQL start : {KIRQL(PASSIVE_LEVEL), KIRQL(APC_LEVEL), KIRQL(DISPATCH_LEVEL)}) {
        SCOPED_TRACE(int(start));
        KIRQL original;
        KeRaiseIrql(start, &original);
        {
            SpinLockGuard guard(&lock);
            EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
            EXPECT_EQ(guard.previousIrql, start);
            // Release clears the lock pointer, which tells the destructor that nothing is left to
            // do. Another release would free a lock the guard no longer holds.
            guard.Release();
            EXPECT_EQ(KeGetCurrentIrql(), start);
            EXPECT_EQ(guard.lock, nullptr);
        }  // no second release
        {
            // Here the destructor does the release, and the level is checked once the block has
            // ended.
            SpinLockGuard guard(&lock);
        }
        EXPECT_EQ(KeGetCurrentIrql(), start);
        // Brings the thread back to the level it had before this round, so the next one starts
        // from the same place.
        KeLowerIrql(original);
    }
}

}  // namespace
}  // namespace framework_test
