// The hang watchdog: tells a wait that can never end from one whose process
// is short of processors. Real time alone cannot: on a loaded machine the
// thread that would end a wait may sit runnable for seconds.
#include "internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace sim::detail {
namespace {

int64_t ProcessorNanoseconds(clockid_t clock)
{
    timespec time{};
    if (clock_gettime(clock, &time) != 0) {
        return 0;
    }
    return int64_t(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// The state letter of /proc/self/task/<tid>/stat: after the command name in
// parentheses, which may itself hold parentheses. 0 when it cannot be read.
char SchedulerState(const char* tid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%s/stat", tid);
    int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return 0;  // the thread has just ended
    }
    char text[512];
    ssize_t length = read(file, text, sizeof text - 1);
    close(file);
    if (length <= 0) {
        return 0;
    }
    text[length] = 0;
    const char* close = std::strrchr(text, ')');
    if (close == nullptr || close + 2 >= text + length) {
        return 0;
    }
    return close[2];
}

}  // namespace

HangWatch::HangWatch(unsigned limitMs, bool countCaller)
    : limitMs(limitMs), countCaller(countCaller)
{
    if (limitMs == 0) {
        return;
    }
    // Reading the processor time is a system call: a wait that ends within a
    // sixteenth of the limit, nearly every wait, never makes it.
    start = std::chrono::steady_clock::now();
    due = start + std::chrono::microseconds(int64_t(limitMs) * 1000 / 16);
}

int64_t HangWatch::ProcessorTime() const
{
    int64_t time = ProcessorNanoseconds(CLOCK_PROCESS_CPUTIME_ID);
    if (!countCaller) {
        time -= ProcessorNanoseconds(CLOCK_THREAD_CPUTIME_ID);
    }
    return time;
}

bool HangWatch::OtherThreadCanRun()
{
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return false;  // cannot tell: real time alone decides, as it must
    }
    long me = syscall(SYS_gettid);
    bool can = false;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.' || std::strtol(entry->d_name, nullptr, 10) == me) {
            continue;
        }
        // R: running or waiting for a processor; D: in the middle of I/O.
        char state = SchedulerState(entry->d_name);
        if (state == 'R' || state == 'D') {
            can = true;
            break;
        }
    }
    closedir(tasks);
    return can;
}

bool HangWatch::IsHang(std::string* why)
{
    auto now = std::chrono::steady_clock::now();
    if (limitMs == 0 || now < due) {
        return false;
    }
    if (!measuring) {
        // The time until now counts as if the process had run all of it.
        measuring = true;
        processorAtStart =
            ProcessorTime() -
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
        due = start + std::chrono::milliseconds(limitMs);
        return false;
    }
    int64_t limitNs = int64_t(limitMs) * 1000000;
    int64_t processorNs = ProcessorTime() - processorAtStart;
    auto realMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
    if (processorNs >= limitNs) {
        // Something kept running all that time and the wait did not end.
        *why = "lasted " + std::to_string(realMs) + " ms of real time, " +
               std::to_string(processorNs / 1000000) + " ms of it with the process running";
        return true;
    }
    if (!OtherThreadCanRun()) {
        // Nothing else in the process runs or waits for a processor: every
        // other thread waits for something outside the kernel's waits.
        *why = "lasted " + std::to_string(realMs) +
               " ms of real time with no other thread of the process able to run";
        return true;
    }
    // Starved: look again once the process could have run for the rest.
    due = now + std::chrono::nanoseconds(std::max<int64_t>(limitNs - processorNs, 1000000));
    return false;
}

}  // namespace sim::detail
