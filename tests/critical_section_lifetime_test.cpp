// The lock at the two ends of its life that ordinary use rarely reaches: freed
// by its last user the moment that user has left it, and inherited by a
// child process forked while the lock was owned and slept on. Both are
// tested through the public calls only, so that they hold for any protocol
// behind them.

#include <windows.h>

#include <gtest/gtest.h>

#include "support/emulator.h"
#include "support/row_name.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <latch>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#define LIFETIME_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LIFETIME_TEST_TSAN 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define LIFETIME_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LIFETIME_TEST_ASAN 1
#endif
#endif

namespace {

using namespace std::chrono_literals;

// Polls until done() holds. Pollers see a change within a fraction of a
// microsecond, all of them at about the same time, where threads asleep in
// the kernel would be woken one after another. Yields now and then, for
// when there are more pollers than processors.
template <typename Done>
void poll_until(Done done)
{
    for (unsigned polls = 1; !done(); ++polls)
        if (polls % 64 == 0)
            std::this_thread::yield();
}

// The same, giving up at the deadline; false if it did.
template <typename Done>
bool poll_until(Done done, std::chrono::steady_clock::time_point deadline)
{
    for (unsigned polls = 1; !done(); ++polls) {
        if (polls % 64 == 0) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::yield();
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// The last user frees the lock.
//
// A reference-counted object holds a lock and the count of its users. Each
// user enters the lock, counts itself out and leaves; the one that counted
// the last user out, once its own Leave has returned, deletes the lock and
// frees the object. That is correct use: the lock is free and nobody enters
// it again. The other users may still be inside their Leaves, though, past
// the point where their Leave let the last user in. So a Leave must touch
// nothing of the lock after the atomic operation that released it (a futex
// wake on its address is allowed: the kernel does not read the memory to
// wake). One that does writes to freed memory: AddressSanitizer reports a
// heap-use-after-free, ThreadSanitizer a race with DeleteCriticalSection or
// the free; a build without either may corrupt the next round's object.
//
// The window is short, the instructions after a releasing atomic, so every
// round starts the users together (they poll for the start rather than
// sleep on it) and the table varies what the Leaves do after the release:
// with spin count 0 the waiters sleep at once, so that most Leaves have a
// sleeper to wake; with more threads than processors (than all of them, or
// than the few that a row confines its users to) a Leave is now and then
// preempted inside its window, while the others carry on.

struct Shared {
    CRITICAL_SECTION lock;
    int users; // guarded by lock
};

struct LastUserCase : test_support::NamedRow {
    int threads; // 0: twice the processors, and at least 32
    int depth;   // how many times each user enters
    DWORD spin_count;
    int processors; // the users are spread over this many; 0: not confined
    int rounds;     // each with a new object; fewer if the time runs out
};

// The rows on a few processors are the ones that catch a late write most
// often under AddressSanitizer, which sees it only if it lands after the
// free: their users preempt one another at any instruction, a Leave's last
// ones included, while the users on the other processors go on. (Under
// ThreadSanitizer any row does: nothing orders a write after the release
// before the free, so it is reported whenever it comes.) Three or four
// processors for eight users make rounds that both overlap and stay short;
// with more users per processor the rounds get longer and fewer of them fit
// in the time.
const LastUserCase last_user_cases[] = {
    {"eight_threads", 8, 1, 0x80000400u, 0, 4000},
    {"eight_threads_no_spinning", 8, 1, 0, 0, 4000},
    {"eight_threads_on_four_processors", 8, 1, 0x80000400u, 4, 20000},
    {"eight_threads_on_three_processors_no_spinning", 8, 1, 0, 3, 20000},
    {"eight_threads_on_two_processors_no_spinning", 8, 1, 0, 2, 20000},
    {"recursive_on_four_processors", 8, 2, 0x80000400u, 4, 20000},
    {"recursive_on_four_processors_no_spinning", 8, 2, 0, 4, 20000},
    {"recursive_on_two_processors_no_spinning", 8, 2, 0, 2, 20000},
    {"oversubscribed", 0, 1, 0x80000400u, 0, 2000},
    {"oversubscribed_no_spinning", 0, 1, 0, 0, 2000},
};

// Enough rounds to make a fault likely to show, and a bound on the time
// that they take under a sanitizer on a slow machine.
constexpr auto last_user_time_limit = 3s;

int oversubscribed_threads()
{
    return std::max(32, 2 * static_cast<int>(std::thread::hardware_concurrency()));
}

// The processors that this process may run on, in order.
std::vector<int> allowed_processors()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int> processors;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return processors;
    for (size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
            processors.push_back(static_cast<int>(cpu));
    return processors;
}

// Confines the calling thread to one processor; false if it could not.
bool confine_to(int cpu)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<size_t>(cpu), &one);
    return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
}

class LifecycleLastUser : public testing::TestWithParam<LastUserCase> {};

// What the users share with the test's thread, which starts each round: it
// makes the round's object, publishes it by bumping the generation, and
// waits until every user has returned from its Leave. A negative generation
// ends the users. Shared with the users rather than on the test's stack, so
// that users that never come back from the lock (a lost wake-up) can be left
// behind when the test gives up on them, with everything they use.
struct Rounds {
    explicit Rounds(const LastUserCase &row, int user_count)
        : c(row), threads(user_count), inside(static_cast<size_t>(user_count))
    {
    }
    const LastUserCase c;
    const int threads;
    std::vector<int> processors; // set before the users start
    std::atomic<Shared *> current{nullptr};
    std::atomic<int> generation{0};
    std::atomic<int> finished{0};
    std::atomic<int> last_users{0};
    std::atomic<int> unconfined{0};
    std::vector<std::atomic<bool>> inside; // user t is in a round
};

void use_rounds(const std::shared_ptr<Rounds> &shared, int t)
{
    Rounds &r = *shared;
    if (r.c.processors != 0 && !r.processors.empty() &&
        !confine_to(r.processors[static_cast<size_t>(t) % r.processors.size()]))
        r.unconfined.fetch_add(1, std::memory_order_relaxed);
    for (int seen = 0;;) {
        poll_until([&] { return r.generation.load(std::memory_order_acquire) != seen; });
        seen = r.generation.load(std::memory_order_acquire);
        if (seen < 0)
            return;
        r.inside[static_cast<size_t>(t)].store(true, std::memory_order_relaxed);
        Shared *const object = r.current.load(std::memory_order_relaxed);
        for (int d = 0; d < r.c.depth; ++d)
            EnterCriticalSection(&object->lock);
        const bool last = --object->users == 0;
        for (int d = 0; d < r.c.depth; ++d)
            LeaveCriticalSection(&object->lock);
        if (last) {
            // Nothing of the object is touched by this thread from here
            // on but the lock's deletion and the free.
            DeleteCriticalSection(&object->lock);
            delete object;
            r.last_users.fetch_add(1, std::memory_order_relaxed);
        }
        r.inside[static_cast<size_t>(t)].store(false, std::memory_order_relaxed);
        r.finished.fetch_add(1, std::memory_order_release);
    }
}

// How long a round may take before the test gives up on it: rounds take
// microseconds to milliseconds, and a user still in the lock after this
// waits for a wake-up that will not come.
constexpr auto round_deadline = 10s;

TEST_P(LifecycleLastUser, FreesTheLockRightAfterItsOwnLeave)
{
    const LastUserCase &c = GetParam();
    const int threads = c.threads != 0 ? c.threads : oversubscribed_threads();
    const auto shared = std::make_shared<Rounds>(c, threads);
    Rounds &r = *shared;

    // User t runs on the (t mod processors)-th of the first processors
    // that this process may use (fewer, if it may use fewer). The test's
    // own thread is not confined.
    r.processors = allowed_processors();
    if (c.processors != 0 && r.processors.size() > static_cast<size_t>(c.processors))
        r.processors.resize(static_cast<size_t>(c.processors));

    std::vector<std::thread> users;
    users.reserve(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t)
        users.emplace_back(use_rounds, shared, t);

    const auto deadline = std::chrono::steady_clock::now() + last_user_time_limit;
    int rounds = 0;
    bool stuck = false;
    while (!stuck && rounds < c.rounds && std::chrono::steady_clock::now() < deadline) {
        auto *const object = new Shared;
        InitializeCriticalSectionAndSpinCount(&object->lock, c.spin_count);
        object->users = threads;
        r.current.store(object, std::memory_order_relaxed);
        r.finished.store(0, std::memory_order_relaxed);
        r.generation.store(++rounds, std::memory_order_release);
        stuck = !poll_until([&] { return r.finished.load(std::memory_order_acquire) == threads; },
                            std::chrono::steady_clock::now() + round_deadline);
    }
    r.generation.store(-1, std::memory_order_release);
    // The users still in the lock are left to it (they keep what they use);
    // the others end.
    int left_behind = 0;
    for (int t = 0; t < threads; ++t) {
        if (stuck && r.inside[static_cast<size_t>(t)].load(std::memory_order_relaxed)) {
            users[static_cast<size_t>(t)].detach();
            ++left_behind;
        } else {
            users[static_cast<size_t>(t)].join();
        }
    }
    ASSERT_FALSE(stuck) << left_behind << " of " << threads << " users of round " << rounds
                        << " had not come back from the lock after "
                        << std::chrono::duration_cast<std::chrono::seconds>(round_deadline).count()
                        << " s: a lost wake-up, or a Leave that does not return";

    // Exactly one user per round found itself last: a lock that let two
    // users in at once could lose a decrement, and then nobody would free
    // the object (or two would).
    EXPECT_EQ(r.unconfined.load(), 0) << "users that could not be confined to their processor";
    EXPECT_EQ(r.last_users.load(), rounds);
    // The time limit may cut the rounds short on a slow or loaded machine;
    // a handful in all would mean that rounds take a good part of a second.
    EXPECT_GE(rounds, std::min(c.rounds, 10)) << "too few rounds in the time allowed";
    RecordProperty("rounds", rounds);
}

INSTANTIATE_TEST_SUITE_P(Cases, LifecycleLastUser, testing::ValuesIn(last_user_cases),
                         test_support::RowName());

// ---------------------------------------------------------------------------
// A child forked while the lock is owned and slept on.
//
// pthread_atfork(lock, unlock, unlock) is the usual way to keep a lock
// usable in a child: the forking thread owns the lock across the fork, and
// the child's copy of that thread leaves it. Whatever else the parent's
// other threads had done to the lock is copied into the child too, while
// the threads themselves are not: a sleeper that the parent's lock counted,
// or a thread that it woke and expects to come, never comes in the child.
// So the child's Leave must return although the waiter it may try to wake
// does not exist, and the lock must then work for the child's own threads,
// once and under contention, with nothing left stuck by the parent's
// waiters.
//
// The parent makes sure its waiters really are asleep in the kernel on the
// lock before it forks (their state in /proc is 'S'), so that the child
// inherits a lock with sleepers rather than one whose waiters were still
// spinning. The child reports each step on a pipe as it goes and ends with
// a status that says whether the last step worked; a child that hangs is
// killed after a generous deadline and the steps it got through are shown.
// The deadline is for a hang, not for speed.
//
// The child is forked directly, not as a death test: a death test's child
// runs its statement in a process of the framework's making (re-executed,
// in the threadsafe style), without the parent's sleepers and their state.

// What the child writes on the pipe after each step.
constexpr char child_left = 'L';      // the inherited ownership is left (if any)
constexpr char child_reentered = 'E'; // entered and left again
constexpr char child_contended = 'C'; // its threads have contended for the lock
constexpr char child_quiet = 'Q';     // alone again, its pairs made no system call

// How the child ends, besides hanging.
constexpr int child_ok = 0;
constexpr int child_no_thread = 10;    // could not start its threads
constexpr int child_lost_updates = 11; // two threads were inside the lock at once
constexpr int child_not_quiet = 12;    // its uncontended pairs made system calls
constexpr int child_no_trap = 13;      // could not have its futex calls counted

// Threads that the child starts, beside its own, to contend for the lock.
// None where the child cannot start threads: ThreadSanitizer, in a child of
// a multithreaded process, still counts the parent's threads and ends the
// child when a new thread is given one of their stacks, as glibc does ("dup
// thread"); qemu-user's child of a multithreaded process fails an assertion
// of its own when it starts one. There the child's own thread is the only
// one to use the lock, which still shows its Leave returning and the lock
// free afterwards.
#ifdef LIFETIME_TEST_TSAN
constexpr bool child_can_start_threads = false;
#else
constexpr bool child_can_start_threads = !test_support::emulated;
#endif
constexpr int child_threads = child_can_start_threads ? 3 : 0;
constexpr int child_rounds = 5000;
constexpr auto child_deadline = 25s;
constexpr auto asleep_deadline = 10s;

// The child's last step: alone on the lock, its pairs must cost what they
// cost in any process, with no system call. The parent's sleepers stay
// counted in the child's copy of the lock, and they never come back to take
// themselves out: a Leave that went on waking them would make a futex call
// on every pair for the rest of the child's life. The calls are counted by
// the kernel: a seccomp filter stops each futex call with SIGSYS before it
// runs, and the handler counts it. The filter lasts as long as the process,
// so this is the child's last use of the lock. Not under an emulator, whose
// own threads use futexes, and whose filter would see the host's calls.
constexpr bool child_can_count_futex_calls = !test_support::emulated;
constexpr int quiet_rounds = 1000;

// A 32-bit system's futex call with 64-bit times, which a C library may
// use in place of the other.
#ifdef __NR_futex_time64
constexpr unsigned futex_time64_call = __NR_futex_time64;
#else
constexpr unsigned futex_time64_call = SYS_futex;
#endif

volatile std::sig_atomic_t futex_calls = 0;

void count_futex_call(int)
{
    futex_calls = futex_calls + 1;
}

// From now on, every futex call of this process is counted in futex_calls,
// and fails without running. False if the filter could not be installed.
bool count_futex_calls()
{
    struct sigaction action {};
    action.sa_handler = count_futex_call;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGSYS, &action, nullptr) != 0)
        return false;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, futex_time64_call, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_futex, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Makes quiet_rounds uncontended pairs with futex calls counted, and exits
// if any was made; the child's only thread calls it, last.
void check_pairs_are_quiet(CRITICAL_SECTION &lock)
{
    if (!child_can_count_futex_calls)
        return;
    if (!count_futex_calls())
        ::_exit(child_no_trap);
    for (int i = 0; i < quiet_rounds; ++i) {
        EnterCriticalSection(&lock);
        LeaveCriticalSection(&lock);
    }
    if (futex_calls != 0)
        ::_exit(child_not_quiet);
}

struct ForkCase : test_support::NamedRow {
    // How many times the forking thread owns the lock at the fork. 0: it
    // owned it once with one sleeper, held that sleeper in a signal handler
    // and left, so that the parent forks with the lock free and a waiter
    // that it counted still on its way.
    int depth;
    int sleepers; // other threads of the parent asleep on the lock
    DWORD spin_count;
};

const ForkCase fork_cases[] = {
    {"owned_once", 1, 1, 0x80000400u},
    {"owned_once_no_spinning", 1, 1, 0},
    {"owned_recursively", 3, 1, 0x80000400u},
    {"owned_recursively_no_spinning", 3, 1, 0},
    {"owned_once_three_sleepers", 1, 3, 0x80000400u},
    {"owned_once_three_sleepers_no_spinning", 1, 3, 0},
    {"not_owned_sleeper_held_in_a_signal_handler", 0, 1, 0x80000400u},
    {"not_owned_sleeper_held_in_a_signal_handler_no_spinning", 0, 1, 0},
};

// The scheduler's state of a thread of this process ('R', 'S', 'D'...), or
// '?' if it cannot be read. The name in parentheses may hold anything,
// parentheses too; the state follows the last closing one.
char thread_state(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return '?';
    const size_t name_end = line.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= line.size())
        return '?';
    return line[name_end + 2];
}

// Waits until the thread is asleep, polling with a bound; false if it never
// is within the bound.
bool wait_until_asleep(pid_t tid)
{
    const auto until = std::chrono::steady_clock::now() + asleep_deadline;
    while (thread_state(tid) != 'S') {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

void write_byte(int fd, char byte) noexcept
{
    while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
    }
}

// Waits for one byte, for at most the bound; false if none came.
bool read_byte(int fd, std::chrono::milliseconds bound)
{
    pollfd polled{fd, POLLIN, 0};
    int ready = 0;
    while ((ready = ::poll(&polled, 1, static_cast<int>(bound.count()))) < 0 && errno == EINTR) {
    }
    char byte = 0;
    return ready == 1 && ::read(fd, &byte, 1) == 1;
}

// A pipe whose ends close with it.
struct Pipe {
    int read_end = -1;
    int write_end = -1;

    Pipe()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) == 0) {
            read_end = ends[0];
            write_end = ends[1];
        }
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    ~Pipe()
    {
        close_read_end();
        close_write_end();
    }
    bool is_open() const { return read_end >= 0; }
    void close_read_end()
    {
        if (read_end >= 0)
            ::close(read_end);
        read_end = -1;
    }
    void close_write_end()
    {
        if (write_end >= 0)
            ::close(write_end);
        write_end = -1;
    }
};

// ---------------------------------------------------------------------------
// Holding a sleeper in a signal handler: the handler says on one pipe that it
// runs, and waits on another until the test lets it go. The thread is then
// still inside its Enter, a waiter as far as the lock knows, but out of the
// kernel's sleep and unable to take the lock: to the lock, what the parent's
// sleeper is in the child, for as long as the test likes. The descriptors
// are set before the signal is sent.

constexpr int hold_signal = SIGUSR1;
std::atomic<int> holding_report_fd{-1};
std::atomic<int> holding_release_fd{-1};

extern "C" void hold_in_handler(int /*signal*/)
{
    const int saved_errno = errno;
    char byte = 'H';
    while (::write(holding_report_fd.load(), &byte, 1) < 0 && errno == EINTR) {
    }
    while (::read(holding_release_fd.load(), &byte, 1) < 0 && errno == EINTR) {
    }
    errno = saved_errno;
}

// Holds the thread in the handler until release() or the end of the hold;
// the handler is installed without SA_RESTART, so the wait that the signal
// cut short returns to the lock (with EINTR) once the handler does.
class SignalHold {
public:
    SignalHold()
    {
        struct sigaction action {};
        action.sa_handler = hold_in_handler;
        sigemptyset(&action.sa_mask);
        installed_ = report_.is_open() && release_.is_open() &&
                     ::sigaction(hold_signal, &action, &previous_) == 0;
        holding_report_fd = report_.write_end;
        holding_release_fd = release_.read_end;
    }
    SignalHold(const SignalHold &) = delete;
    SignalHold &operator=(const SignalHold &) = delete;
    ~SignalHold()
    {
        release();
        if (installed_)
            ::sigaction(hold_signal, &previous_, nullptr);
    }

    // Signals the thread and waits until it runs the handler; false if it
    // does not within the bound.
    bool hold(pthread_t thread)
    {
        return installed_ && ::pthread_kill(thread, hold_signal) == 0 &&
               read_byte(report_.read_end,
                         std::chrono::duration_cast<std::chrono::milliseconds>(asleep_deadline));
    }

    // Lets the handler return (once; later calls do nothing).
    void release()
    {
        if (!released_.exchange(true))
            write_byte(release_.write_end, 'R');
    }
    bool released() const { return released_; }

private:
    Pipe report_;
    Pipe release_;
    struct sigaction previous_ {};
    bool installed_ = false;
    std::atomic<bool> released_{false};
};

// The child: its copy of the forking thread owns the lock depth times. Kept
// to the lock's calls, write, thread creation and _exit; it never returns
// into the test framework, whose state is the parent's.
[[noreturn]] void run_child(CRITICAL_SECTION &lock, int depth, int report_fd)
{
    for (int d = 0; d < depth; ++d)
        LeaveCriticalSection(&lock);
    write_byte(report_fd, child_left);

    EnterCriticalSection(&lock);
    LeaveCriticalSection(&lock);
    write_byte(report_fd, child_reentered);

    long counter = 0;
    const auto contend = [&] {
        for (int i = 0; i < child_rounds; ++i) {
            EnterCriticalSection(&lock);
            const long seen = counter;
            std::atomic_signal_fence(std::memory_order_seq_cst); // widen the window
            counter = seen + 1;
            LeaveCriticalSection(&lock);
        }
    };
    try {
        std::vector<std::thread> threads;
        threads.reserve(child_threads);
        for (int t = 0; t < child_threads; ++t)
            threads.emplace_back(contend);
        contend();
        for (std::thread &thread : threads)
            thread.join();
    } catch (...) {
        ::_exit(child_no_thread);
    }
    if (counter != static_cast<long>(child_threads + 1) * child_rounds)
        ::_exit(child_lost_updates);
    write_byte(report_fd, child_contended);

    check_pairs_are_quiet(lock);
    write_byte(report_fd, child_quiet);
    ::_exit(child_ok);
}

struct ChildEnd {
    bool timed_out = false; // and then killed
    int status = 0;         // from waitpid
    std::string steps;      // what the child reported
};

// Waits for the child until the deadline, then kills it.
ChildEnd wait_for_child(pid_t child, int report_fd)
{
    ChildEnd end;
    const auto until = std::chrono::steady_clock::now() + child_deadline;
    for (;;) {
        const pid_t got = ::waitpid(child, &end.status, WNOHANG);
        if (got == child || (got < 0 && errno != EINTR))
            break;
        if (std::chrono::steady_clock::now() >= until) {
            end.timed_out = true;
            ::kill(child, SIGKILL);
            while (::waitpid(child, &end.status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    // The child has ended, and with it every writer of the pipe.
    char buffer[16];
    for (ssize_t got = 0; (got = ::read(report_fd, buffer, sizeof buffer)) != 0;) {
        if (got > 0)
            end.steps.append(buffer, static_cast<size_t>(got));
        else if (errno != EINTR)
            break;
    }
    return end;
}

// The child's steps in order, as reported, and what each one does.
constexpr char every_step_list[] = {child_left, child_reentered, child_contended, child_quiet};
constexpr std::string_view every_step(every_step_list, sizeof every_step_list);
const char *const step_names[] = {
    "leaving the inherited lock",
    "entering and leaving it again",
    "its threads contending for it",
    "its uncontended pairs, alone again",
};

std::string describe(const ChildEnd &end)
{
    std::ostringstream out;
    out << "the child ";
    if (end.timed_out) {
        out << "hung and was killed after "
            << std::chrono::duration_cast<std::chrono::seconds>(child_deadline).count() << " s";
    } else if (WIFEXITED(end.status)) {
        out << "exited with status " << WEXITSTATUS(end.status);
        if (WEXITSTATUS(end.status) == child_no_thread)
            out << " (it could not start its threads)";
        else if (WEXITSTATUS(end.status) == child_lost_updates)
            out << " (its threads lost updates: two of them were inside the lock at once)";
        else if (WEXITSTATUS(end.status) == child_not_quiet)
            out << " (alone on the lock, its Enter and Leave made futex calls)";
        else if (WEXITSTATUS(end.status) == child_no_trap)
            out << " (it could not install the filter that counts its futex calls)";
    } else if (WIFSIGNALED(end.status)) {
        out << "was killed by signal " << WTERMSIG(end.status) << " ("
            << ::strsignal(WTERMSIG(end.status)) << ")";
    }
    size_t done = 0;
    while (done < end.steps.size() && done < every_step.size() &&
           end.steps[done] == every_step[done])
        ++done;
    out << "; steps done: " << done << " of " << every_step.size();
    if (done < every_step.size())
        out << ", stopped in: " << step_names[done];
    if (done < end.steps.size())
        out << "; unexpected reports: \"" << end.steps.substr(done) << '"';
    return out.str();
}

class LifecycleFork : public testing::TestWithParam<ForkCase> {};

TEST_P(LifecycleFork, ChildLeavesTheLockAndUsesItAgain)
{
    const ForkCase &c = GetParam();
    const bool hold_sleeper = c.depth == 0;
#ifdef LIFETIME_TEST_TSAN
    if (hold_sleeper)
        GTEST_SKIP() << "ThreadSanitizer defers the handler of a signal that arrives outside "
                        "the calls it intercepts to the thread's next such call or atomic "
                        "operation, so the sleeper would be held somewhere further on in the "
                        "lock's code rather than where the signal found it";
#endif
    CRITICAL_SECTION lock{};
    ASSERT_EQ(InitializeCriticalSectionAndSpinCount(&lock, c.spin_count), TRUE);
    Pipe report;
    ASSERT_TRUE(report.is_open()) << "pipe2: " << std::strerror(errno);
    SignalHold signal_hold;

    int owned = hold_sleeper ? 1 : c.depth; // how often the test's thread owns the lock now
    for (int d = 0; d < owned; ++d)
        EnterCriticalSection(&lock);

    // From here until the lock is left below, nothing may return early: the
    // sleepers are joined only after it is left.
    std::vector<std::atomic<pid_t>> sleeper_ids(static_cast<size_t>(c.sleepers));
    std::latch started(c.sleepers);
    std::vector<std::jthread> sleepers;
    sleepers.reserve(static_cast<size_t>(c.sleepers));
    for (int s = 0; s < c.sleepers; ++s)
        sleepers.emplace_back([&, s] {
            sleeper_ids[static_cast<size_t>(s)] = ::gettid();
            started.count_down();
            EnterCriticalSection(&lock); // sleeps: the test's thread owns the lock
            LeaveCriticalSection(&lock);
        });
    started.wait();
    std::string not_ready; // why the parent did not fork
    for (int s = 0; s < c.sleepers && not_ready.empty(); ++s)
        if (!wait_until_asleep(sleeper_ids[static_cast<size_t>(s)]))
            not_ready = "sleeper " + std::to_string(s) + " was not asleep on the lock in time";

    if (hold_sleeper && not_ready.empty()) {
        if (!signal_hold.hold(sleepers.front().native_handle())) {
            not_ready = "the sleeper did not run the signal handler in time";
        } else {
            // With its sleeper out of the kernel the Leave has nobody to
            // wake, and must return all the same: a Leave that waits for
            // the sleeper would wait for ever in the child. Should it wait,
            // the sleeper is let go after a while, so that the test ends.
            std::atomic<bool> left{false};
            std::jthread watchdog([&](const std::stop_token &stop) {
                const auto until = std::chrono::steady_clock::now() + asleep_deadline;
                while (!stop.stop_requested() && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(1ms);
                if (!left)
                    signal_hold.release();
            });
            LeaveCriticalSection(&lock);
            --owned;
            left = true;
            watchdog.request_stop();
            watchdog.join();
            if (signal_hold.released())
                not_ready = "with its one sleeper held in a signal handler, the Leave did not "
                            "return within " +
                            std::to_string(asleep_deadline.count()) +
                            " s; it returned once the sleeper was let go";
        }
    }

    pid_t child = -1;
    int fork_error = 0;
    if (not_ready.empty()) {
        child = ::fork();
        if (child == 0) {
            report.close_read_end();
            run_child(lock, c.depth, report.write_end);
        }
        fork_error = errno;
    }
    report.close_write_end();

    // The parent's copy of the forking thread leaves too, as the parent's
    // fork handler would, and its sleepers then get their turns.
    signal_hold.release();
    for (; owned > 0; --owned)
        LeaveCriticalSection(&lock);
    sleepers.clear(); // joins them

    ChildEnd end;
    if (child > 0)
        end = wait_for_child(child, report.read_end);
    DeleteCriticalSection(&lock);

    ASSERT_EQ(not_ready, "");
    ASSERT_GT(child, 0) << "fork: " << std::strerror(fork_error);
    EXPECT_TRUE(!end.timed_out && WIFEXITED(end.status) && WEXITSTATUS(end.status) == child_ok &&
                end.steps == every_step)
        << describe(end);
}

INSTANTIATE_TEST_SUITE_P(Cases, LifecycleFork, testing::ValuesIn(fork_cases),
                         test_support::RowName());

// A child forked while the parent's threads contend for the lock: whatever
// they were doing at that instant (spinning, claiming, sleeping, on their
// way back from a wake-up) is counted in the child's copy of the lock, and
// none of them is there. The forking thread owns the lock across the fork
// (pthread_atfork(lock, unlock, unlock)); in the child, two threads then
// hold it for a while and work between their sections, so that one of them
// sleeps on it while the other owns it, and the child's Leaves must wake
// it although the counts say that others spin or are on their way; and,
// alone again, its pairs must make no system call. Many forks, each at
// whatever moment the contention has reached.
//
// The child may also be the last of a line of nested forks, none of which
// touched the lock before it: the lock tells its own process's counts from
// those of other processes by the number of forks between them, modulo 16,
// so the sixteenth generation down is where that number comes round again,
// and the parent's threads look like the descendant's own: a spinner of the
// parent's left there, if the lock trusted it, would keep every Leave from
// waking the descendant's sleepers, for good.
constexpr int contended_forks = 60;
constexpr int parent_contenders = 6;
constexpr int contended_child_rounds = 100;
constexpr auto contended_child_deadline = 10s;

// Busy for about the given time, as a section or the work between two.
void busy_for(std::chrono::microseconds time)
{
    const auto until = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < until) {
    }
}

struct ContendedForkCase : test_support::NamedRow {
    int generations; // forks from the parent down to the process that uses the lock
    DWORD spin_count;
};

const ContendedForkCase contended_fork_cases[] = {
    {"child", 1, 0x4000},
    {"child_short_spin", 1, 1024},
    {"sixteenth_generation", 16, 0x4000},
    {"seventeenth_generation", 17, 0x4000},
};

// Forks down to the given generation (this process is the first), each
// process waiting for its child and ending as it ends, and returns in the
// last one. Only fork, waitpid and _exit: the lock is not touched on the way.
void fork_down_to(int generations)
{
    for (int g = 1; g < generations; ++g) {
        const pid_t next = ::fork();
        if (next < 0)
            ::_exit(child_no_thread);
        if (next == 0)
            continue;
        int status = 0;
        while (::waitpid(next, &status, 0) < 0 && errno == EINTR) {
        }
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : child_no_thread);
    }
}

[[noreturn]] void run_contended_child(CRITICAL_SECTION &lock, int generations)
{
    // Its own process group, so that the test can end the whole line of
    // forks if its last one hangs.
    ::setpgid(0, 0);
    fork_down_to(generations);
    LeaveCriticalSection(&lock); // the fork handler's unlock
    long counter = 0;
    const auto contend = [&] {
        for (int i = 0; i < contended_child_rounds; ++i) {
            EnterCriticalSection(&lock);
            const long seen = counter;
            busy_for(20us);
            counter = seen + 1;
            LeaveCriticalSection(&lock);
            busy_for(20us);
        }
    };
    try {
        std::thread other(contend);
        contend();
        other.join();
    } catch (...) {
        ::_exit(child_no_thread);
    }
    if (counter != 2L * contended_child_rounds)
        ::_exit(child_lost_updates);
    // Where the number of forks comes round again, the lock cannot tell the
    // parent's sleepers from the descendant's, and wakes whenever any are
    // counted: its pairs are not quiet there.
    if (generations % 16 != 0)
        check_pairs_are_quiet(lock);
    ::_exit(child_ok);
}

// Waits for the child until the deadline, then kills it; true if it ended
// in time, with its status.
bool child_ended_in_time(pid_t child, int &status)
{
    const auto until = std::chrono::steady_clock::now() + contended_child_deadline;
    for (;;) {
        const pid_t got = ::waitpid(child, &status, WNOHANG);
        if (got == child)
            return true;
        if ((got < 0 && errno != EINTR) || std::chrono::steady_clock::now() >= until)
            break;
        std::this_thread::sleep_for(1ms);
    }
    ::kill(-child, SIGKILL); // its whole line of forks
    ::kill(child, SIGKILL);
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return false;
}

class LifecycleContendedFork : public testing::TestWithParam<ContendedForkCase> {};

TEST_P(LifecycleContendedFork, DescendantOfAContendedLockUsesIt)
{
    const ContendedForkCase &c = GetParam();
    if (!child_can_start_threads)
        GTEST_SKIP() << "the child cannot start threads here (see child_can_start_threads)";
#ifdef LIFETIME_TEST_ASAN
    GTEST_SKIP() << "AddressSanitizer's allocator is not safe across a fork while other threads "
                    "run: now and then the child's new thread hangs in the allocator's own lock, "
                    "copied from the parent held, as it starts (seen in one child in a few "
                    "hundred), before it gets to the lock under test";
#endif
    CRITICAL_SECTION lock{};
    ASSERT_EQ(InitializeCriticalSectionAndSpinCount(&lock, c.spin_count), TRUE);
    std::atomic<bool> stop{false};
    std::vector<std::jthread> contenders;
    contenders.reserve(parent_contenders);
    for (int t = 0; t < parent_contenders; ++t)
        contenders.emplace_back([&, t] {
            while (!stop.load(std::memory_order_relaxed)) {
                EnterCriticalSection(&lock);
                busy_for(std::chrono::microseconds(1 + 3 * t));
                LeaveCriticalSection(&lock);
                busy_for(std::chrono::microseconds(t));
            }
        });
    int hung = 0; // the child that hung, counted from 1; 0: none did
    int failed = 0;
    int last_status = 0;
    for (int f = 0; f < contended_forks; ++f) {
        std::this_thread::sleep_for(1ms);
        EnterCriticalSection(&lock);
        const pid_t child = ::fork();
        if (child == 0)
            run_contended_child(lock, c.generations);
        LeaveCriticalSection(&lock);
        if (child < 0) {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
            break;
        }
        int status = 0;
        if (!child_ended_in_time(child, status)) {
            hung = f + 1;
            break; // one is enough, and each costs the whole deadline
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != child_ok) {
            ++failed;
            last_status = status;
        }
    }
    stop = true;
    contenders.clear();
    DeleteCriticalSection(&lock);
    EXPECT_EQ(hung, 0)
        << "child " << hung << " of " << contended_forks << " hung (killed after "
        << std::chrono::duration_cast<std::chrono::seconds>(contended_child_deadline).count()
        << " s), and the test stopped there";
    EXPECT_EQ(failed, 0) << "of " << contended_forks << " children, " << failed
                         << " failed; the last with status " << last_status;
}

INSTANTIATE_TEST_SUITE_P(Cases, LifecycleContendedFork, testing::ValuesIn(contended_fork_cases),
                         test_support::RowName());

} // namespace
