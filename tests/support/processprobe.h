#pragma once
// What the test process itself uses: CPU time, and open descriptors, with a
// way to run out of them for a while.

#include <sys/resource.h>
#include <time.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace processprobe {

// CPU time this process has used, in nanoseconds: a loop that spins shows here.
inline qint64 cpuNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

inline int highestDescriptor()
{
    int highest = -1;
    if (DIR *d = ::opendir("/proc/self/fd")) {
        while (dirent *e = ::readdir(d))
            highest = std::max(highest, atoi(e->d_name));
        ::closedir(d);
    }
    return highest;
}

// Lowers the soft limit of open files to what is open now and fills the
// holes below it, so the next descriptor asked for is refused; all put back
// when the test ends.
struct Exhausted
{
    rlimit saved{};
    std::vector<int> fillers;
    Exhausted() { ::getrlimit(RLIMIT_NOFILE, &saved); }
    ~Exhausted() { restore(); }
    bool exhaust()
    {
        rlimit l = saved;
        l.rlim_cur = rlim_t(highestDescriptor() + 1);
        if (::setrlimit(RLIMIT_NOFILE, &l) != 0)
            return false;
        for (int i = 0; i < 100'000; ++i) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return errno == EMFILE;
            fillers.push_back(fd);
        }
        return false;
    }
    void restore()
    {
        for (int fd : fillers)
            ::close(fd);
        fillers.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }
};

} // namespace processprobe
