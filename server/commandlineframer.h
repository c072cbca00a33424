#pragma once

#include <QByteArray>

#include <vector>

// The framing of one front-end client's commands (TCP 63355), the one place
// that cuts its bytes into commands. A client may end its commands with a
// line feed. When the bytes of a read hold one, each line they complete is
// one command, and what follows the last line feed is kept for the client's
// next read (up to __maxLineLength bytes; a longer line is dropped up to its
// line feed). A read with no line feed while nothing is kept is one command
// by itself, for clients that write one command at a time without a
// terminator. A read may be taken in parts (the listener bounds what one
// turn of the event loop takes from a client): every part but the last
// says that its read goes on, and the parts frame as the whole read would,
// but for a read with no line feed at all: taken in parts it is a line, not
// a command by itself (the listener cuts only reads longer than what it
// takes in one turn, far longer than any command).
class CommandLineFramer
{
public:
    // Longest line kept across reads.
    static constexpr int __maxLineLength = 4096;

    struct Read
    {
        std::vector<QByteArray> commands; // in the order sent, without line feeds
        bool overlongLine = false;        // this read began dropping a line
    };

    // The commands that the bytes of one read, or of a part of one,
    // complete; `readGoesOn` when more bytes of the same read follow.
    Read take(QByteArray const& bytes, bool readGoesOn = false);

    int keptBytes() const { return tail.size(); }
    bool droppingLine() const { return discarding; }

private:
    QByteArray tail;         // bytes after the last line feed
    bool discarding = false; // dropping an overlong line up to its line feed
    bool withinRead = false; // the last part taken was not the end of its read
};
