// Tracked allocator: a small header in front of every block records its size and tag, so that
// the live count per tag can be kept and a block can be given back without its tag.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "VireMemory.h"
#include "VireRuntimeControl.h"
#include "ZeroedReserve.h"

namespace {

struct alignas(std::max_align_t) BlockHeader {
    uint64_t size;
    VireRuntime::MemoryCount* count;  // its tag's, in the account: never freed
    uint64_t magic;
};
constexpr uint64_t kLiveMagic = 0x6C69766542304B21ull;
constexpr uint64_t kFreedMagic = 0x6465654672656521ull;

// One lock for the counts of every thread's blocks, held only to count: the allocation itself
// and the lookup of a tag seen before take no lock that another thread can hold for long (a
// large block maps pages, which waits for the process's memory map while other threads fault
// theirs in; a host's tick allocating beside many decoders' threads must not queue behind that).
struct Account {
    std::mutex mutex;
    std::map<std::string, VireRuntime::MemoryCount, std::less<>> byTag;
    std::map<std::string, uint32_t, std::less<>> failures;
    std::atomic<size_t> failingTags{0};  // failures.size(), read without the lock
    VireRuntime::MemoryCount total;
};

Account& TheAccount() {
    static Account* account = new Account;  // never destroyed: blocks may be freed during exit
    return *account;
}

// Whether an allocation of this tag is to fail (FailAllocations), counting it off.
bool TakeFailure(Account& account, const char* tag) {
    if (account.failingTags.load() == 0) return false;
    std::lock_guard<std::mutex> lock(account.mutex);
    auto failing = account.failures.find(tag);
    if (failing == account.failures.end()) return false;
    if (--failing->second == 0) account.failures.erase(failing);
    account.failingTags.store(account.failures.size());
    return true;
}

VireRuntime::MemoryCount& CountOfTag(Account& account, const char* tag) {
    auto entry = account.byTag.find(tag);
    if (entry == account.byTag.end()) entry = account.byTag.emplace(tag, VireRuntime::MemoryCount{}).first;
    return entry->second;
}

// A large block comes from the reserve, whose pages the system zeroes as they are first touched,
// so that making it maps no memory; calloc where the reserve has none to give.
void* AllocateZeroed(size_t bytes) {
    if (void* block = ZeroedReserve::Take(bytes)) return block;
    return std::calloc(1, bytes);
}

void* AllocateTracked(size_t size, const char* tag, bool zeroed) {
    if (tag == nullptr) tag = "(untagged)";
    if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    Account& account = TheAccount();
    if (TakeFailure(account, tag)) return nullptr;
    void* storage = zeroed ? AllocateZeroed(sizeof(BlockHeader) + size) : std::malloc(sizeof(BlockHeader) + size);
    auto* header = static_cast<BlockHeader*>(storage);
    if (header == nullptr) return nullptr;
    {
        std::lock_guard<std::mutex> lock(account.mutex);
        VireRuntime::MemoryCount& count = CountOfTag(account, tag);
        count.liveBlocks++;
        count.liveBytes += size;
        account.total.liveBlocks++;
        account.total.liveBytes += size;
        header->count = &count;
    }
    header->size = size;
    header->magic = kLiveMagic;
    return header + 1;
}

}  // namespace

void* NOXMallocWithTracking(size_t size, const char* tag, const char* /*file*/, int /*line*/) {
    return AllocateTracked(size, tag, false);
}

void NOXFreeWithTracking(void* block) {
    if (block == nullptr) return;
    BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
    if (header->magic != kLiveMagic) std::abort();  // double free or foreign block
    Account& account = TheAccount();
    {
        std::lock_guard<std::mutex> lock(account.mutex);
        header->count->liveBlocks--;
        header->count->liveBytes -= header->size;
        account.total.liveBlocks--;
        account.total.liveBytes -= header->size;
    }
    header->magic = kFreedMagic;
    if (ZeroedReserve::Holds(header))
        ZeroedReserve::Give(header, sizeof(BlockHeader) + header->size);
    else
        std::free(header);
}

namespace VireRuntime {

void* ZeroedAllocationWithTracking(size_t size, const char* tag) { return AllocateTracked(size, tag, true); }

// Leaves out tags with no live blocks, so an empty map means that everything was given back.
std::map<std::string, MemoryCount> MemoryByTag() {
    Account& account = TheAccount();
    std::lock_guard<std::mutex> lock(account.mutex);
    std::map<std::string, MemoryCount> live;
    for (const auto& entry : account.byTag)
        if (entry.second.liveBlocks != 0) live.insert(entry);
    return live;
}

MemoryCount MemoryOfTag(const char* tag) {
    Account& account = TheAccount();
    std::lock_guard<std::mutex> lock(account.mutex);
    auto entry = account.byTag.find(tag);
    return entry == account.byTag.end() ? MemoryCount{} : entry->second;
}

MemoryCount MemoryTotal() {
    Account& account = TheAccount();
    std::lock_guard<std::mutex> lock(account.mutex);
    return account.total;
}

void FailAllocations(const char* tag, uint32_t count) {
    Account& account = TheAccount();
    std::lock_guard<std::mutex> lock(account.mutex);
    if (count == 0) {
        auto failing = account.failures.find(tag);
        if (failing != account.failures.end()) account.failures.erase(failing);
    } else {
        account.failures[tag] = count;
    }
    account.failingTags.store(account.failures.size());
}

uint32_t PendingFailures(const char* tag) {
    Account& account = TheAccount();
    std::lock_guard<std::mutex> lock(account.mutex);
    auto failing = account.failures.find(tag);
    return failing == account.failures.end() ? 0 : failing->second;
}

}  // namespace VireRuntime
