// Feeds arbitrary bytes, as the sensor's answer arriving in pieces, to the
// driver's search for a Modbus RTU reply, takes the reply as a transaction
// does (its bytes, the CRC check, a read's register data) and decodes that
// data as the identity registers are decoded.
//
// Input layout:
//   byte 0   how the rest is cut into arrivals: 0 one; otherwise pieces of 1
//            to 2 x that many bytes from a generator seeded with it
//   byte 1   bit 0: a write of registers (function 16, 8-byte reply), else a
//            read of input registers (function 4) of 1 + (bits 2-7) registers
//            (2 x count + 5 bytes); bit 1: put a reply with a correct CRC
//            after the first bytes of the stream
//   byte 2   the slave address asked
//   then     the bytes received
//
// Checked: the search never skips a start of the reply, never reports one
// with fewer bytes than the reply, and gives the same reply (or exception,
// or none) for the bytes in pieces as for them at once: a reply cut across
// arrivals is never lost. A reply that passes its CRC check decodes.

#include "fuzzsupport.h"
#include "sensoridentity.h"
#include "serialmodbus.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Search = SerialModbus::ReplySearch;

struct Outcome
{
    Search::State state = Search::State::Waiting;
    int at = -1; // where the reply or exception starts in the stream
    QByteArray reply;
    bool crcGood = false;

    bool operator==(Outcome const& o) const
    {
        return state == o.state && at == o.at && reply == o.reply && crcGood == o.crcGood;
    }
};

// The bytes received so far, as the port buffers them, with the search run
// after every arrival until it settles.
struct Receiver
{
    char slave;
    char function;
    int replyLength;
    int count; // registers read; 0 for a write
    QByteArray buffered;
    int dropped = 0;
    Outcome outcome;

    bool arrive(char const* data, int size)
    {
        if (outcome.state != Search::State::Waiting) {
            return false; // the transaction is over
        }
        buffered.append(data, size);
        Search const found = SerialModbus::findReply(buffered.constData(), buffered.size(), slave,
                                                     function, replyLength);
        if (found.skip < 0 || found.skip > buffered.size()) {
            std::abort();
        }
        for (int i = 0; i < found.skip; ++i) {
            if (buffered[i] == slave && i + 1 < buffered.size() && buffered[i + 1] == function) {
                std::abort(); // a start of the reply skipped
            }
        }
        buffered.remove(0, found.skip);
        dropped += found.skip;
        if (found.state == Search::State::Waiting) {
            // What is kept either starts the reply or is one byte.
            if (buffered.size() >= 2 && !(buffered[0] == slave && buffered[1] == function)) {
                std::abort();
            }
            return true;
        }
        outcome.state = found.state;
        outcome.at = dropped;
        if (found.state == Search::State::Complete) {
            if (buffered.size() < replyLength) {
                std::abort();
            }
            outcome.reply = buffered.left(replyLength);
            outcome.crcGood = SerialModbus::verifyCRC(&outcome.reply);
            if (outcome.crcGood && count > 0) {
                decode(outcome.reply.mid(3, 2 * count));
            }
        }
        return true;
    }

    static void decode(QByteArray const& data)
    {
        QVector<unsigned char> bytes;
        for (char c : data) {
            bytes.append(static_cast<unsigned char>(c));
        }
        QString const model = SensorIdentity::modelText(bytes);
        QString const firmware = SensorIdentity::firmwareText(bytes);
        QString const serial = SensorIdentity::serialNumberText(bytes);
        int const year = SensorIdentity::productionYear(bytes);
        if (model.isEmpty() || (bytes.size() >= 6) == firmware.isEmpty() ||
            (bytes.size() >= 6) == serial.isEmpty() || year < -1 || year > 65535) {
            std::abort();
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    fuzzsupport::CutInput input;
    if (!input.take(data, size) || input.stream.empty()) {
        return 0;
    }
    bool const write = (input.flags & 1) != 0;
    int const count = write ? 0 : 1 + (input.flags >> 2);
    char const slave = input.stream[0];
    char const function = write ? char(0x10) : char(0x04);
    int const replyLength = write ? 8 : 2 * count + 5;
    std::string stream = input.stream.substr(1);
    if ((input.flags & 2) != 0) {
        QByteArray reply;
        reply.append(slave);
        reply.append(function);
        if (write) {
            reply.append(QByteArray("\x00\x64\x00\x03", 4));
        } else {
            reply.append(char(2 * count));
            reply.append(QByteArray(stream.data(), int(stream.size())).left(2 * count));
            reply.append(QByteArray(2 * count + 3 - reply.size(), 'F'));
        }
        SerialModbus::addCRC(&reply);
        std::size_t const at = stream.size() < 3 ? stream.size() : 3;
        stream.insert(at, reply.constData(), std::size_t(reply.size()));
    }
    int const length = static_cast<int>(stream.size());

    Receiver joined{slave, function, replyLength, count, {}, 0, {}};
    joined.arrive(stream.data(), length);

    Receiver split{slave, function, replyLength, count, {}, 0, {}};
    fuzzsupport::Cutter cutter(input.cut);
    for (int offset = 0; offset < length;) {
        int const n = cutter.next(length - offset);
        if (!split.arrive(stream.data() + offset, n)) {
            break;
        }
        offset += n;
    }
    if (!(split.outcome == joined.outcome)) {
        std::abort();
    }
    return 0;
}
