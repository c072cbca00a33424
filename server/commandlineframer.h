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
// terminator.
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

    // The commands that the bytes of one read complete.
    Read take(QByteArray const& bytes);

    int keptBytes() const { return tail.size(); }
    bool droppingLine() const { return discarding; }

private:
    QByteArray tail;         // bytes after the last line feed
    bool discarding = false; // dropping an overlong line up to its line feed
};
