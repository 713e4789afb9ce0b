#include "OtherReader.h"

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

OtherReader::OtherReader(const std::string& devicePath)
{
    int device = open(devicePath.c_str(), O_RDWR | O_NOCTTY);
    int started[2];
    if (device < 0 || pipe2(started, O_CLOEXEC) != 0)
    {
        if (device >= 0)
        {
            close(device);
        }
        return;
    }
    m_pid = fork();
    if (m_pid == 0)
    {
        int devNull = open("/dev/null", O_WRONLY);
        dup2(device, STDIN_FILENO);
        dup2(devNull, STDOUT_FILENO);
        // Nothing of the test's own: holding the pty's master would make it the line's far end.
        for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd)
        {
            if (fd != started[1])
            {
                close(fd);
            }
        }
        execlp("cat", "cat", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(device);
    close(started[1]);
    // The pipe's end in the child closes at its exec: then it runs as cat.
    char ignored;
    while (m_pid > 0 && read(started[0], &ignored, 1) > 0)
    {
    }
    close(started[0]);
}

OtherReader::~OtherReader()
{
    if (m_pid > 0)
    {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}
