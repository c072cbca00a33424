#pragma once

#include <QDebug>

// A log stream tagged with a verbosity level 0-3. The level is carried for
// the reader only: every stream is written as one information message of
// category "default", whatever its level or the requested level.
class QDebugLevel
{
public:
    explicit QDebugLevel(int level);
    QDebugLevel(QDebug stream, int level);
    QDebugLevel(QDebugLevel const&) = default;
    QDebugLevel& operator=(QDebugLevel const&) = default;
    virtual ~QDebugLevel();

    int level() const { return _level; }
    QDebug& stream() { return _stream; }

    template <typename T>
    QDebugLevel& operator<<(T const& value)
    {
        _stream << value;
        return *this;
    }

    // Requested level from the command line; written once, read by nothing.
    static int _requested;

private:
    int _level;
    QDebug _stream;
};
