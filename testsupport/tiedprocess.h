#pragma once

// A QProcess whose program is tied to the test that starts it
// (tiedchild.h): it gets SIGKILL when the thread that started it ends.
// Start it from a thread that lives as long as the test.

#include "tiedchild.h"

#include <QProcess>

#include <unistd.h>

namespace testsupport {

class TiedProcess : public QProcess
{
public:
    using QProcess::QProcess;

protected:
    // In the child, after fork and before exec.
    void setupChildProcess() override
    {
        if (!tieToParent(starter)) {
            ::_exit(127);
        }
    }

private:
    pid_t const starter = ::getpid();
};

} // namespace testsupport
