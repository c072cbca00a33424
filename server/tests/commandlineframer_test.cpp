// The framing of the front-end's commands (CommandLineFramer): a read taken
// in parts, as the listener takes a client's bytes in bounded turns, frames
// as the whole read does.

#include "commandlineframer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Framed
{
    std::vector<QByteArray> commands;
    int kept = 0;
    bool dropping = false;
    int overlong = 0;
};

// `reads` one after the other, each cut into parts of `part` bytes (0: whole).
Framed frame(std::vector<QByteArray> const& reads, int part)
{
    CommandLineFramer framer;
    Framed out;
    for (QByteArray const& read : reads) {
        int const step = part > 0 ? part : read.size();
        for (int at = 0; at < read.size(); at += step) {
            CommandLineFramer::Read const r =
                framer.take(read.mid(at, step), at + step < read.size());
            out.commands.insert(out.commands.end(), r.commands.begin(), r.commands.end());
            out.overlong += r.overlongLine ? 1 : 0;
        }
    }
    out.kept = framer.keptBytes();
    out.dropping = framer.droppingLine();
    return out;
}

TEST(CommandLineFramer, AReadTakenInPartsFramesAsTheWholeRead)
{
    QByteArray many;
    for (int i = 0; i < 500; ++i) {
        many += "SET MODE M" + QByteArray::number(i) + "\n";
    }
    QByteArray const longest(CommandLineFramer::__maxLineLength, 'L');
    struct Case
    {
        char const* what;
        std::vector<QByteArray> reads;
    };
    Case const cases[] = {
        {"commands with line feeds", {"GET VERSION\nSET MODE FREE\n"}},
        {"a half line at the end is kept", {"GET VERSION\nSET MO", "DE FREE\n"}},
        {"no line feed after a kept part", {"GET VERSION\nGET ", "STATE"}},
        {"empty lines and carriage returns", {"\n\r\n\nGET VERSION\r\n"}},
        {"the longest line kept", {"GET VERSION\n" + longest, "\nGET VERSION\n"}},
        {"a line past the bound is dropped",
         {"GET VERSION\n" + longest + "XX", "YY\nGET VERSION\n"}},
        {"many commands in one read", {many}},
        {"a half line behind many commands", {many + "GET VERS", "ION\n"}},
    };
    for (Case const& c : cases) {
        Framed const whole = frame(c.reads, 0);
        for (int part : {1, 2, 3, 7, 100, 4096}) {
            SCOPED_TRACE(std::string(c.what) + ", parts of " + std::to_string(part));
            Framed const parts = frame(c.reads, part);
            EXPECT_EQ(parts.commands, whole.commands);
            EXPECT_EQ(parts.kept, whole.kept);
            EXPECT_EQ(parts.dropping, whole.dropping);
            EXPECT_EQ(parts.overlong, whole.overlong);
        }
    }
    // A read with no line feed at all is one command by itself when taken
    // whole; taken in parts (longer than one turn takes) it is a line.
    EXPECT_EQ(frame({"GET STATE"}, 0).commands, std::vector<QByteArray>{"GET STATE"});
    Framed const inParts = frame({"GET STATE"}, 4);
    EXPECT_TRUE(inParts.commands.empty());
    EXPECT_EQ(inParts.kept, 9);
    Framed const overlong = frame({longest + "XX", "YY\nGET VERSION\n"}, 1024);
    EXPECT_EQ(overlong.commands, std::vector<QByteArray>{"GET VERSION"});
    EXPECT_EQ(overlong.overlong, 1);
}

} // namespace
