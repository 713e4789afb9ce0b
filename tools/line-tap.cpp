// line-tap: sits between a host tool and a serial line, passes every byte both ways at once,
// and records when each chunk passed, so that the host's turnaround (from the last byte of a
// response to the first byte of its next command) can be measured from outside the host.
//
// Usage: line-tap --line PATH --link HOSTPATH --log FILE
//
//   --line  the serial line to tap (for example the simulated board's --link path); it is
//           opened only once the host has opened and set up its own end, so that a board that
//           powers on when its line is opened does so for the host.
//   --link  a symbolic link made to the host's end of the tap (a pseudo-terminal).
//   --log   on SIGTERM/SIGINT, one line per chunk is written here: the monotonic time in
//           nanoseconds, 'T' (from the target) or 'H' (from the host), and the bytes in hex.
//
// Ready: the host's pty path and a newline on stdout.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace
{

volatile sig_atomic_t gStop = 0;

struct Chunk
{
    int64_t ns;
    char from;
    std::vector<uint8_t> bytes;
};

int64_t MonotonicNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void MakeRaw(int fd)
{
    termios settings;
    if (tcgetattr(fd, &settings) == 0)
    {
        cfmakeraw(&settings);
        tcsetattr(fd, TCSANOW, &settings);
    }
}

// The host's end is in line-by-line mode until the host sets it up; that change, after the
// host has opened it, is when the host is ready to hear from the target.
bool WaitForHost(int master, const std::string& slavePath)
{
    int slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    termios settings;
    if (slave < 0 || tcgetattr(slave, &settings) != 0)
        return false;
    settings.c_lflag |= ICANON;
    settings.c_lflag &= ~(ECHO | ECHONL);
    tcsetattr(slave, TCSANOW, &settings);
    close(slave);
    while (!gStop)
    {
        pollfd line = {master, POLLIN, 0};
        bool hungUp = poll(&line, 1, 0) >= 0 && (line.revents & POLLHUP);
        if (!hungUp && tcgetattr(master, &settings) == 0 && !(settings.c_lflag & ICANON))
            return true;
        usleep(1000);
    }
    return false;
}

bool Pass(int from, int to, char label, std::vector<Chunk>& log)
{
    uint8_t buffer[4096];
    ssize_t count = read(from, buffer, sizeof buffer);
    if (count <= 0)
        return count < 0 && (errno == EINTR || errno == EAGAIN);
    log.push_back({MonotonicNs(), label, std::vector<uint8_t>(buffer, buffer + count)});
    for (ssize_t done = 0; done < count;)
    {
        ssize_t written = write(to, buffer + done, count - done);
        if (written < 0 && errno != EINTR && errno != EAGAIN)
            return false;
        if (written > 0)
            done += written;
    }
    return true;
}

void Relay(int host, int target, std::vector<Chunk>& log)
{
    while (!gStop)
    {
        pollfd fds[2] = {{host, POLLIN, 0}, {target, POLLIN, 0}};
        if (poll(fds, 2, 100) <= 0)
            continue;
        if ((fds[1].revents & POLLIN) && !Pass(target, host, 'T', log))
            return;
        if ((fds[0].revents & POLLIN) && !Pass(host, target, 'H', log))
            return;
        // A host that closed its end leaves the master hung up; wait for it to come back.
        if ((fds[0].revents & POLLHUP) && !(fds[0].revents & POLLIN))
            usleep(1000);
    }
}

bool WriteLog(const std::string& path, const std::vector<Chunk>& log)
{
    FILE* file = fopen(path.c_str(), "w");
    if (!file)
        return false;
    for (const Chunk& chunk : log)
    {
        fprintf(file, "%lld %c", static_cast<long long>(chunk.ns), chunk.from);
        for (uint8_t byte : chunk.bytes)
            fprintf(file, " %02x", byte);
        fputc('\n', file);
    }
    return fclose(file) == 0;
}

void OnStop(int)
{
    gStop = 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::string linePath, linkPath, logPath;
    static const option options[] = {{"line", required_argument, nullptr, 'l'},
                                     {"link", required_argument, nullptr, 'k'},
                                     {"log", required_argument, nullptr, 'g'},
                                     {nullptr, 0, nullptr, 0}};
    for (int opt; (opt = getopt_long(argc, argv, "", options, nullptr)) != -1;)
    {
        if (opt == 'l')
            linePath = optarg;
        else if (opt == 'k')
            linkPath = optarg;
        else if (opt == 'g')
            logPath = optarg;
        else
            return 1;
    }
    if (linePath.empty() || linkPath.empty() || logPath.empty())
    {
        fprintf(stderr, "usage: line-tap --line PATH --link HOSTPATH --log FILE\n");
        return 1;
    }
    struct sigaction action = {};
    action.sa_handler = OnStop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    int host = posix_openpt(O_RDWR | O_NOCTTY);
    if (host < 0 || grantpt(host) != 0 || unlockpt(host) != 0)
    {
        perror("line-tap: pseudo-terminal");
        return 1;
    }
    std::string hostPath = ptsname(host);
    MakeRaw(host);
    unlink(linkPath.c_str());
    if (symlink(hostPath.c_str(), linkPath.c_str()) != 0)
    {
        perror("line-tap: link");
        return 1;
    }
    printf("%s\n", hostPath.c_str());
    fflush(stdout);

    std::vector<Chunk> log;
    log.reserve(100000);
    if (WaitForHost(host, hostPath))
    {
        int target = open(linePath.c_str(), O_RDWR | O_NOCTTY);
        if (target < 0)
        {
            perror("line-tap: line");
            return 1;
        }
        MakeRaw(target);
        Relay(host, target, log);
        close(target);
    }
    unlink(linkPath.c_str());
    return WriteLog(logPath, log) ? 0 : 1;
}
