// Feeds arbitrary reads to the front-end command port's framing (63355) and
// decodes each command it yields as the listener does (text, command words,
// argument), no socket involved.
//
// Input layout:
//   byte 0   how the rest is cut into reads: 0 one read; otherwise pieces of
//            1 to 2 x that many bytes from a generator seeded with it
//   byte 1   bit 0: cut anywhere (a read without a line feed while nothing
//            is kept is then a command by itself); otherwise a read that
//            would be one is carried on up to the next line feed, as from a
//            client that ends its commands with one; bit 1: the stream is
//            repeated eight times (long lines from short inputs)
//   then     the stream (at most three line bounds of it are used)
//
// Checked: no command holds a line feed and no more than the line bound is
// ever kept. Reads carried on to line feeds, when no line is longer than the
// bound, must give the commands of the stream in one read, in the same
// order, and keep the same bytes; so must the stream taken as one read in
// parts (each but the last marked as going on), cut anywhere.

#include "clientlistener.h"
#include "commandlineframer.h"
#include "fuzzsupport.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Client
{
    CommandLineFramer framer;
    std::vector<QByteArray> commands;

    void arrive(char const* data, int size, bool readGoesOn = false)
    {
        CommandLineFramer::Read const read = framer.take(QByteArray(data, size), readGoesOn);
        if (framer.keptBytes() > CommandLineFramer::__maxLineLength ||
            (read.overlongLine && !framer.droppingLine())) {
            std::abort();
        }
        for (QByteArray const& command : read.commands) {
            if (command.contains('\n')) {
                std::abort();
            }
            QString const text = ClientListener::commandText(command);
            if (text.contains(QLatin1Char('\n'))) {
                std::abort();
            }
            QString const words = ClientListener::getMessageCommand(text);
            QString const argument = ClientListener::getMessageArgument(text);
            // The command words and the argument are words of the text.
            if ((!words.isEmpty() && !text.startsWith(words)) ||
                (!argument.isEmpty() && !text.contains(argument))) {
                std::abort();
            }
            commands.push_back(command);
        }
    }
};

int longestLine(std::string const& s)
{
    int longest = 0;
    int current = 0;
    for (char c : s) {
        current = c == '\n' ? 0 : current + 1;
        longest = current > longest ? current : longest;
    }
    return longest;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    fuzzsupport::CutInput input;
    if (!input.take(data, size)) {
        return 0;
    }
    bool const anywhere = (input.flags & 1) != 0;
    std::string stream = input.stream;
    if ((input.flags & 2) != 0) {
        for (int i = 1; i < 8; ++i) {
            stream += input.stream;
        }
    }
    // Longer than needed for overlong lines costs runs, and shows nothing new.
    std::size_t const longest = 3 * CommandLineFramer::__maxLineLength;
    if (stream.size() > longest) {
        stream.resize(longest);
    }
    int const length = static_cast<int>(stream.size());
    if (length == 0) {
        return 0; // the listener reads only when bytes are there
    }
    bool comparable = !anywhere && longestLine(stream) <= CommandLineFramer::__maxLineLength;

    Client joined;
    joined.arrive(stream.data(), length);

    // The first line feed at or after each position (length for none).
    std::vector<int> nextFeed(std::size_t(length) + 1, length);
    for (int i = length - 1; i >= 0; --i) {
        nextFeed[std::size_t(i)] =
            stream[std::size_t(i)] == '\n' ? i : nextFeed[std::size_t(i) + 1];
    }

    Client split;
    fuzzsupport::Cutter cutter(input.cut);
    for (int offset = 0; offset < length;) {
        int n = cutter.next(length - offset);
        bool const framed = split.framer.keptBytes() > 0 || split.framer.droppingLine();
        if (!anywhere && !framed && nextFeed[std::size_t(offset)] >= offset + n) {
            int const feed = nextFeed[std::size_t(offset + n - 1)];
            if (feed == length) {
                n = length - offset;
                // A last part without a line feed, alone in its read, is a
                // command split and kept bytes joined (unless it is all).
                comparable = comparable && offset == 0;
            } else {
                n = feed + 1 - offset;
            }
        }
        split.arrive(stream.data() + offset, n);
        offset += n;
    }
    if (comparable && (split.commands != joined.commands ||
                       split.framer.keptBytes() != joined.framer.keptBytes())) {
        std::abort();
    }

    // The same stream as one read taken in parts (as the listener takes a
    // client's bytes in bounded turns): when no line is longer than the
    // bound and it holds a line feed, the parts frame as the whole read does.
    if (longestLine(stream) <= CommandLineFramer::__maxLineLength &&
        stream.find('\n') != std::string::npos) {
        Client parts;
        fuzzsupport::Cutter partCutter(input.cut);
        for (int offset = 0; offset < length;) {
            int const n = partCutter.next(length - offset);
            parts.arrive(stream.data() + offset, n, offset + n < length);
            offset += n;
        }
        if (parts.commands != joined.commands ||
            parts.framer.keptBytes() != joined.framer.keptBytes()) {
            std::abort();
        }
    }
    return 0;
}
