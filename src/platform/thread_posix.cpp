#include "platform/thread.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdint>
#include <ctime>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

// Connection threads run on stacks that this layer maps and keeps for reuse. The C library gives
// back to the system every page of a stack of its own below the top 16 KiB when a thread ends, so
// the next thread on that stack faults the pages of its deeper frames in again (and the release
// costs a TLB shootdown on every core the process runs on). A stack of our own is left alone: a
// thread that ends goes on a finished list, the next thread_start joins it (which returns only
// once the system no longer runs on that stack) and hands its stack to the new thread.

namespace {
// The deepest request path (the directory listing) needs under 64 KiB.
constexpr std::size_t connection_stack_size = 256 * 1024;
// Free stacks kept beyond those in use; more are unmapped.
constexpr int free_stacks_kept = 128;

// Lives at the top of its own stack mapping, above the part the thread runs on.
struct stack_slot {
    stack_slot* next;
    void* mapping;           // guard page, then the stack, then this record
    std::size_t mapping_size;
    pthread_t thread;
    thread_routine routine;
    void* arg;
};

// The record's room at the top of a mapping, a multiple of 64 so the stack below stays aligned.
constexpr std::size_t slot_room = (sizeof(stack_slot) + 63) / 64 * 64;

pthread_mutex_t pool_lock = PTHREAD_MUTEX_INITIALIZER;
stack_slot* finished_slots = nullptr; // threads that have returned or are about to
stack_slot* free_slots = nullptr;     // stacks no thread runs on
int free_count = 0;
bool pool_closed = false;             // the process is exiting: threads that end now detach themselves

std::size_t page_size()
{
    long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

// Adds a loaded object's thread-local block to the total in `data`.
int add_tls_block(dl_phdr_info* info, std::size_t, void* data)
{
    for (int i = 0; i < info->dlpi_phnum; i++)
        if (info->dlpi_phdr[i].p_type == PT_TLS)
            *static_cast<std::size_t*>(data) += info->dlpi_phdr[i].p_memsz + info->dlpi_phdr[i].p_align;
    return 0;
}

// The C library puts a thread's descriptor and static thread-local storage at the top of a stack it
// is given: the room they take, on top of the stack the thread itself needs. The thread descriptor
// and the library's reserve fit in 16 KiB.
std::size_t measure_tls_room()
{
    std::size_t blocks = 0;
    dl_iterate_phdr(add_tls_block, &blocks);
    std::size_t page = page_size();
    return (blocks + 16 * 1024 + page - 1) / page * page;
}

std::size_t tls_room()
{
    static const std::size_t room = measure_tls_room();
    return room;
}

// A new mapping with a guard page at its low end and the slot record at its top; none on failure.
stack_slot* map_slot()
{
    std::size_t guard = page_size();
    std::size_t size = guard + connection_stack_size + tls_room();
    void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED)
        return nullptr;
    if (mprotect(mapping, guard, PROT_NONE) != 0) {
        munmap(mapping, size);
        return nullptr;
    }
    auto* slot = reinterpret_cast<stack_slot*>(static_cast<char*>(mapping) + size - slot_room);
    slot->next = nullptr;
    slot->mapping = mapping;
    slot->mapping_size = size;
    return slot;
}

void unmap_slot(stack_slot* slot)
{
    munmap(slot->mapping, slot->mapping_size);
}

// Moves every joined finished slot to the free list (or unmaps it past the bound); those whose
// thread has not quite ended stay finished. Called with pool_lock held.
void reap_finished()
{
    stack_slot* still_running = nullptr;
    stack_slot* slot = finished_slots;
    finished_slots = nullptr;
    while (slot != nullptr) {
        stack_slot* next = slot->next;
        if (pthread_tryjoin_np(slot->thread, nullptr) != 0) {
            slot->next = still_running;
            still_running = slot;
        } else if (free_count < free_stacks_kept) {
            slot->next = free_slots;
            free_slots = slot;
            free_count++;
        } else {
            unmap_slot(slot);
        }
        slot = next;
    }
    finished_slots = still_running;
}

// At exit: waits for the threads that have finished their routine to end, so that none is left
// unjoined, and gives back every stack no thread runs on. Threads still running keep their stacks.
void release_pool()
{
    pthread_mutex_lock(&pool_lock);
    stack_slot* finished = finished_slots;
    stack_slot* idle = free_slots;
    finished_slots = nullptr;
    free_slots = nullptr;
    free_count = 0;
    pool_closed = true;
    pthread_mutex_unlock(&pool_lock);
    while (finished != nullptr) {
        stack_slot* next = finished->next;
        pthread_join(finished->thread, nullptr);
        unmap_slot(finished);
        finished = next;
    }
    while (idle != nullptr) {
        stack_slot* next = idle->next;
        unmap_slot(idle);
        idle = next;
    }
}

void* run_on_slot(void* arg)
{
    auto* slot = static_cast<stack_slot*>(arg);
    slot->routine(slot->arg);
    pthread_mutex_lock(&pool_lock);
    if (pool_closed) {
        pthread_detach(pthread_self());
    } else {
        slot->next = finished_slots;
        finished_slots = slot;
    }
    pthread_mutex_unlock(&pool_lock);
    return nullptr;
}
} // namespace

int thread_start(thread_routine routine, void* arg)
{
    static const int release_registered = std::atexit(release_pool);
    (void)release_registered;
    pthread_mutex_lock(&pool_lock);
    if (finished_slots != nullptr)
        reap_finished();
    stack_slot* slot = free_slots;
    if (slot != nullptr) {
        free_slots = slot->next;
        free_count--;
    }
    pthread_mutex_unlock(&pool_lock);
    if (slot == nullptr)
        slot = map_slot();
    if (slot == nullptr)
        return -1;
    slot->routine = routine;
    slot->arg = arg;

    int rc = -1;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        unmap_slot(slot);
        return -1;
    }
    std::size_t guard = page_size();
    char* stack_low = static_cast<char*>(slot->mapping) + guard;
    std::size_t stack_size = slot->mapping_size - guard - slot_room;
    // The new thread starts with every signal blocked, so that stop signals reach the listener's thread.
    sigset_t all;
    sigfillset(&all);
    if (pthread_attr_setstack(&attr, stack_low, stack_size) == 0 && pthread_attr_setsigmask_np(&attr, &all) == 0)
        rc = pthread_create(&slot->thread, &attr, run_on_slot, slot);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        unmap_slot(slot);
        return -1;
    }
    return 0;
}

void thread_sleep_ms(int ms)
{
    timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0) {
    }
}
