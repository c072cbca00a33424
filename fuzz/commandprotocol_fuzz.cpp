// Feeds arbitrary reads to the driver's command protocol as the driver's
// server takes them: each read's text is appended to the client's buffer,
// a pass takes every keyword in table order, then the buffer is trimmed.
//
// Input layout:
//   byte 0   how the rest is cut into reads: 0 one read; otherwise pieces of
//            1 to 2 x that many bytes from a generator seeded with it
//   byte 1   bit 0: the rest is a client's traffic, one token per byte: below
//            0xC0 the keyword of table position (byte mod 16), else one
//            character that is part of no keyword (digits, signs, carriage
//            return, tab, line feed); otherwise the rest is raw bytes
//   then     the stream
//
// Checked: a pass's commands come in table order and leave at most
// __maxBufferLength characters. For a client's traffic, the stream cut into
// reads and in one read must run the same commands, counted (a read answers
// its commands in table order, not in the order sent), and exactly those
// sent.

#include "commandprotocol.h"
#include "fuzzsupport.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using commandprotocol::Command;
using Counts = std::array<int, 16>;

struct Client
{
    QString buffer;
    Counts counts{};

    void arrive(char const* data, int size)
    {
        buffer.append(commandprotocol::normaliseReceived(QByteArray(data, size)));
        int index = 0;
        int previous = 0;
        Command command;
        int taken = 0;
        int const before = buffer.size();
        while (commandprotocol::nextCommand(buffer, index, command)) {
            int const position = int(command);
            if (position < previous || position != index) {
                std::abort(); // out of table order
            }
            previous = position;
            ++counts[std::size_t(position)];
            // Every keyword takes at least seven characters away.
            if (++taken * 7 > before) {
                std::abort();
            }
        }
        commandprotocol::trimBuffer(buffer);
        if (buffer.size() > commandprotocol::__maxBufferLength) {
            std::abort();
        }
    }
};

char const kInert[] = "0123456789#$%&*+-./:;<=>?@[]^_{|}~\r\t\n";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    fuzzsupport::CutInput input;
    if (!input.take(data, size)) {
        return 0;
    }
    bool const traffic = (input.flags & 1) != 0;
    std::string stream;
    Counts sent{};
    if (traffic) {
        for (char c : input.stream) {
            auto const b = static_cast<unsigned char>(c);
            if (b < 0xC0) {
                auto const& keyword = commandprotocol::__keywords[b % 16u];
                stream.append(keyword.text.data(), std::size_t(keyword.text.size()));
                ++sent[b % 16u];
            } else {
                stream += kInert[b % (sizeof kInert - 1)];
            }
        }
    } else {
        stream = input.stream;
    }
    int const length = static_cast<int>(stream.size());

    Client joined;
    joined.arrive(stream.data(), length);

    Client split;
    fuzzsupport::Cutter cutter(input.cut);
    for (int offset = 0; offset < length;) {
        int const n = cutter.next(length - offset);
        split.arrive(stream.data() + offset, n);
        offset += n;
    }
    if (traffic && (split.counts != joined.counts || joined.counts != sent)) {
        std::abort();
    }
    return 0;
}
