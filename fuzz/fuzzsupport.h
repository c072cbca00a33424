#pragma once

// What the fuzz targets share: a quiet Qt application (this header defines
// LLVMFuzzerInitialize: include it from the target's one source file), the
// common start of an input, and the cutting of a stream into reads.

#include <QCoreApplication>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace fuzzsupport {

inline void dropMessage(QtMsgType, QMessageLogContext const&, QString const&) {}

// An input that starts with a byte choosing the cut into reads and a byte of
// flags, then the stream.
struct CutInput
{
    unsigned cut = 0;
    std::uint8_t flags = 0;
    std::string stream;

    // False for an input shorter than its two leading bytes.
    bool take(std::uint8_t const* data, std::size_t size)
    {
        if (size < 2) {
            return false;
        }
        cut = data[0];
        flags = data[1];
        stream.assign(reinterpret_cast<char const*>(data + 2), size - 2);
        return true;
    }
};

// Cuts a stream into reads by an input byte: 0 leaves each stretch in one
// read; otherwise reads are 1 to 2 x that many bytes, from a generator seeded
// with it, so that an input is cut the same way every time it runs.
class Cutter
{
public:
    explicit Cutter(unsigned cut) : cut(cut), random(cut + 1) {}

    // The length of the next read when `left` bytes remain (left > 0).
    int next(int left)
    {
        int const n = cut == 0 ? left : 1 + static_cast<int>(random() % (2 * cut));
        return n < left ? n : left;
    }

private:
    unsigned cut;
    std::minstd_rand random;
};

} // namespace fuzzsupport

// The application object Qt's classes need, and no log output (a fuzzer logs
// every rejected input otherwise).
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qInstallMessageHandler(fuzzsupport::dropMessage);
    static QCoreApplication app(*argc, *argv);
    return 0;
}
