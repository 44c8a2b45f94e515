// The system error log: entries allocated for a device or driver object,
// filled by the driver and written (kept here for inspection) or freed.
#include "internal.h"
#include "simkernel/registry.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace sim::detail {
namespace {

// The block's address is the key of the pending map. Moving a record hands over the pointer and
// leaves the block in place, so the driver's pointer stays valid while the record changes hands.
struct PendingEntry {
    PVOID ioObject;
    size_t size;
    std::unique_ptr<uint8_t[]> memory;
};

struct ErrorLog {
    std::mutex lock;  // guards everything below
    std::map<void*, PendingEntry> pending;
    std::vector<ErrorLogEntry> written;
};

ErrorLog& State()
{
    // Never deleted, so the log can still be used while other static objects are being destroyed
    // at exit.
    static ErrorLog* log = new ErrorLog;
    return *log;
}

// The bytes before DumpData, which is the smallest entry size that IoAllocateErrorLogEntry
// accepts.
constexpr size_t kFixedPart = FIELD_OFFSET(IO_ERROR_LOG_PACKET, DumpData);
constexpr uint8_t kUnfilled = 0xA5;

std::string Address(const void* p)
{
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

void CheckIrql(const char* routine, const void* object)
{
    // A violation is only reported; if Report returns, the calling routine carries on with its
    // work.
    KIRQL irql = CurrentThread().irql;
    if (irql > DISPATCH_LEVEL) {
        Report(rule::BadIrql, "IrqlDispatch", object,
               std::string(routine) + " called at IRQL " + std::to_string(irql) +
                   "; at most DISPATCH_LEVEL is allowed");
    }
}

// Takes the entry out of the pending set; reports an entry that is not in it.
bool Release(PVOID entry, const char* routine, PendingEntry* released)
{
    {
        std::lock_guard<std::mutex> guard(State().lock);
        auto it = State().pending.find(entry);
        // The record must be moved out before the erase, which would otherwise free the entry's
        // memory with the map node.
        if (it != State().pending.end()) {
            *released = std::move(it->second);
            State().pending.erase(it);
            return true;
        }
    }
    // Reached with the lock already released. A null entry ends here too, since null is never a
    // key, and so does a second write or free of the same entry.
    Report(rule::BadParameter, entry,
           std::string(routine) + " of " + Address(entry) +
               ", which is not an error-log entry that is allocated and not yet written or freed");
    return false;
}

}  // namespace

void ResetErrorLog()
{
    std::lock_guard<std::mutex> guard(State().lock);
    State().pending.clear();
    State().written.clear();
}

void LeakCheckErrorLog()
{
    // Swapping the set out lets the reports run without the lock and leaves nothing pending. The
    // leaked blocks are freed when this map goes out of scope.
    std::map<void*, PendingEntry> pending;
    {
        std::lock_guard<std::mutex> guard(State().lock);
        pending.swap(State().pending);
    }
    for (const auto& [entry, record] : pending) {
        Report(rule::PoolLeak, entry,
               "error-log entry " + Address(entry) + " (" + std::to_string(record.size) +
                   " bytes, for " + Address(record.ioObject) + ") was neither written nor freed");
    }
}

}  // namespace sim::detail

using namespace sim::detail;

PVOID NTAPI IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize)
{
    CheckIrql("IoAllocateErrorLogEntry", IoObject);
    if (IoObject == nullptr || EntrySize > ERROR_LOG_MAXIMUM_SIZE || EntrySize < kFixedPart) {
        return nullptr;
    }
    if (ShouldFail(sim::Fault::PoolAllocation)) {
        return nullptr;
    }
    PendingEntry record{IoObject, EntrySize, std::make_unique<uint8_t[]>(EntrySize)};
    std::memset(record.memory.get(), kUnfilled, EntrySize);
    // Read before the move below, which leaves record.memory null.
    void* entry = record.memory.get();
    std::lock_guard<std::mutex> guard(State().lock);
    State().pending.emplace(entry, std::move(record));
    return entry;
}

VOID NTAPI IoWriteErrorLogEntry(PVOID ElEntry)
{
    CheckIrql("IoWriteErrorLogEntry", ElEntry);
    PendingEntry record;
    if (!Release(ElEntry, "IoWriteErrorLogEntry", &record)) {
        return;
    }
    // The bytes are copied because the entry's own memory is freed with the record on return,
    // after which the driver's pointer is dead.
    const uint8_t* bytes = record.memory.get();
    sim::ErrorLogEntry written{record.ioObject, record.size,
                               std::vector<uint8_t>(bytes, bytes + record.size)};
    std::lock_guard<std::mutex> guard(State().lock);
    State().written.push_back(std::move(written));
}

VOID NTAPI IoFreeErrorLogEntry(PVOID ElEntry)
{
    CheckIrql("IoFreeErrorLogEntry", ElEntry);
    PendingEntry record;
    // Dropping the record frees the entry.
    (void)Release(ElEntry, "IoFreeErrorLogEntry", &record);
}

namespace sim {

IO_ERROR_LOG_PACKET ErrorLogEntry::Packet() const
{
    // Zeroed first, so the fields past the end of a short entry read as zero.
    IO_ERROR_LOG_PACKET packet;
    std::memset(&packet, 0, sizeof packet);
    std::memcpy(&packet, bytes.data(), std::min(bytes.size(), sizeof packet));
    return packet;
}

// Reads up to NumberOfStrings strings, each starting where the last ended. With 56 bytes, offset
// 48 and a count of 3, "ab" and its terminator take 48 to 53, an unterminated "c" takes 54 and 55
// and is still returned, and position 56 ends the loop with two strings.
std::vector<std::u16string> ErrorLogEntry::Strings() const
{
    std::vector<std::u16string> strings;
    IO_ERROR_LOG_PACKET packet = Packet();
    size_t position = packet.StringOffset;
    for (USHORT i = 0; i < packet.NumberOfStrings && position < bytes.size(); ++i) {
        std::u16string text;
        while (position + sizeof(char16_t) <= bytes.size()) {
            char16_t character;
            // Copied bytewise because the driver chooses the offset, which may be odd.
            std::memcpy(&character, bytes.data() + position, sizeof character);
            position += sizeof character;
            if (character == 0) {
                break;
            }
            text += character;
        }
        strings.push_back(std::move(text));
    }
    return strings;
}

std::vector<ErrorLogEntry> ErrorLogEntries()
{
    std::lock_guard<std::mutex> guard(State().lock);
    // The copy is made while the guard is still held.
    return State().written;
}

size_t PendingErrorLogEntries()
{
    std::lock_guard<std::mutex> guard(State().lock);
    return State().pending.size();
}

}  // namespace sim
