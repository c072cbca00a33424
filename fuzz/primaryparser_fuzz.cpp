// Feeds arbitrary bytes to the primary interface's robot-state parser, in
// arbitrary arrivals: the first input byte chooses how the rest is cut (0:
// one arrival; otherwise pieces of 1 to 2 x that many bytes from a generator
// seeded with it). The same bytes are also parsed in one arrival, and both
// parses must end in the same state and the same signals.

#include "fuzzsupport.h"
#include "urprimaryclient.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Parse
{
    Parse()
    {
        QObject::connect(&client, &UR::PrimaryClientBase::robotModeDataUpdated,
                         [this] { events += 'R'; });
        QObject::connect(&client, &UR::PrimaryClientBase::masterboardDataUpdated,
                         [this] { events += 'M'; });
        QObject::connect(&client, &UR::PrimaryClientBase::configurationDataUpdated,
                         [this] { events += 'C'; });
    }

    void arrive(char const* data, int size)
    {
        buffer.append(data, size);
        client.updateData(buffer);
        // Whatever is left is a message still incomplete (or fewer bytes
        // than a header): a parser that stops early, or keeps without bound,
        // fails here.
        if (buffer.size() >= 5) {
            auto const* p = reinterpret_cast<unsigned char const*>(buffer.constData());
            std::int32_t const length =
                std::int32_t(std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 |
                             std::uint32_t(p[2]) << 8 | p[3]);
            if (length < 5 || length > UR::PrimaryClient::kMaxMessageLength ||
                length <= buffer.size())
                std::abort();
        }
    }

    // The parsed state, as bits, for comparing two parses.
    std::string fingerprint()
    {
        std::string out = events;
        auto add = [&out](void const* p, std::size_t n) {
            out.append(static_cast<char const*>(p), n);
        };
        auto const& m = client.robotModeData;
        add(&m.timestamp, sizeof m.timestamp);
        add(&m.targetSpeedFraction, sizeof m.targetSpeedFraction);
        add(&m.robotMode, 1);
        add(&m.isProgramRunning, 1);
        for (auto const& j : client.jointData)
            add(&j.q_actual, sizeof j.q_actual);
        add(&client.masterboardData.digitalInputBits, 4);
        add(&client.masterboardData.safetyMode, 1);
        add(&client.cartesianInfo.x, sizeof(double));
        add(&client.cartesianInfo.tcpOffsetRz, sizeof(double));
        add(&client.kinematicsData.calibrationStatus, 4);
        add(&client.configurationData.robotType, 4);
        add(&client.configurationData.robotSubType, 4);
        add(&client.forceModeData.robotDexterity, sizeof(double));
        add(&client.additionalInfo.teachButtonPressed, 1);
        add(&client.programLabelId, 4);
        out += client.programLabel;
        return out;
    }

    UR::PrimaryClient client;
    QByteArray buffer;
    std::string events;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 1)
        return 0;
    unsigned const cut = data[0];
    char const* const stream = reinterpret_cast<char const*>(data + 1);
    int const length = int(size - 1);

    Parse whole;
    whole.arrive(stream, length);

    Parse pieces;
    fuzzsupport::Cutter cutter(cut);
    int offset = 0;
    while (offset < length) {
        int const n = cutter.next(length - offset);
        pieces.arrive(stream + offset, n);
        offset += n;
    }
    if (pieces.fingerprint() != whole.fingerprint() || pieces.buffer != whole.buffer)
        std::abort();
    return 0;
}
