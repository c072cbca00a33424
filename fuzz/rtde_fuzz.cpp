// Fuzz target: the RTDE client's receive path fed arbitrary bytes in
// arbitrary chunks, with an output recipe set up, no socket involved.
//
// Input layout:
//   byte 0      recipe: 0 the hand-guiding server's five outputs, 1 one value
//               of every fixed-size type, 2 a single UINT8, 3 none
//   then chunks, each:
//     byte      what to do: bits 0-1: 0 or 1 hand the bytes to the readyRead
//               path (decode data, drop the rest); 2 put them in the buffer
//               and scan for the answer type chosen by bits 2-4; 3 hand them
//               over, then drop the link's buffer as a disconnect does
//     byte      chunk length (0-255; bit 5 of the first byte adds 256)
//     bytes     the chunk (shorter when the input ends)
//
// Checked on every chunk: nothing crashes or throws, a partial package kept
// waiting is shorter than the longest package, newData comes only with a
// recipe standing and the values can then be read by name.

#include "fuzzsupport.h"
#include "rtdeclientprotocolv1.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using namespace UR;

class FuzzClient : public RTDEClientProtocolV1
{
public:
    FuzzClient()
    {
        QObject::connect(this, &RTDEClientBase::newData, [this] { onNewData(); });
    }

    void bufferOnly(const char* data, int size) { receiveBuffer.append(data, size); }
    QByteArray await(PackageType type) { return recv(type); }
    void dropBuffer() { disconnectFromHost(); }

    int announced = 0;

private:
    void onNewData()
    {
        const RTDEDataPackage& out = getOutputData();
        if (!out.isValid() || out.values().empty()) {
            std::abort(); // announced with nothing to read
        }
        quint32 total = 0;
        for (auto const& value : out.values()) {
            total += static_cast<quint32>(value->networkSize());
        }
        if (total != out.byteSize) {
            std::abort();
        }
        if (out.values().size() == 5) {
            // What the hand-guiding server reads, by name.
            volatile double q = out.at(RTDEOutputRegisterType::actual_q)->toVector6D().value[0];
            volatile quint32 state =
                out.at(RTDEOutputRegisterType::runtime_state)->toUInt32().value;
            (void)q;
            (void)state;
        }
        ++announced;
    }
};

bool setUpRecipe(FuzzClient& client, uint8_t which)
{
    switch (which % 4) {
    case 0:
        return client.unpackSetupOutputPackage(
            "VECTOR6D,VECTOR6D,VECTOR6D,VECTOR6D,UINT32",
            {"actual_q", "target_qd", "actual_TCP_pose", "actual_TCP_force", "runtime_state"});
    case 1:
        return client.unpackSetupOutputPackage(
            "BOOL,UINT8,UINT32,UINT64,INT32,DOUBLE,VECTOR3D,VECTOR6D,VECTOR6INT32,VECTOR6UINT32",
            {"output_bit_register_64", "tool_output_mode", "robot_status_bits",
             "actual_digital_input_bits", "robot_mode", "timestamp", "actual_tool_accelerometer",
             "actual_q", "joint_mode", "output_int_register_0"});
    case 2:
        return client.unpackSetupOutputPackage("UINT8", {"tool_output_mode"});
    default:
        return true;
    }
}

const RTDEClientBase::PackageType kTypes[8] = {
    RTDEClientBase::VersionPackage,     RTDEClientBase::ControllerVersionPackage,
    RTDEClientBase::MessagePackage,     RTDEClientBase::DataPackage,
    RTDEClientBase::OutputSetupPackage, RTDEClientBase::InputSetupPackage,
    RTDEClientBase::StartPackage,       RTDEClientBase::PausePackage};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    FuzzClient client;
    if (!setUpRecipe(client, data[0])) {
        std::abort();
    }
    const bool hasRecipe = client.getOutputData().isValid();
    size_t at = 1;
    while (at + 2 <= size) {
        const uint8_t how = data[at];
        size_t length = data[at + 1] + ((how & 0x20) != 0 ? 256u : 0u);
        at += 2;
        if (length > size - at) {
            length = size - at;
        }
        const char* chunk = reinterpret_cast<const char*>(data + at);
        const int n = static_cast<int>(length);
        at += length;
        switch (how & 0x03) {
        case 2:
            client.bufferOnly(chunk, n);
            (void)client.await(kTypes[(how >> 2) & 0x07]);
            // Bytes behind an answer stay unscanned: no bound to check.
            continue;
        case 3:
            client.receiveBytes(chunk, n);
            client.dropBuffer();
            if (client.bufferedByteCount() != 0) {
                std::abort();
            }
            break;
        default:
            client.receiveBytes(chunk, n);
            break;
        }
        if (client.bufferedByteCount() >= RTDEClientBase::__maxPackageSize) {
            std::abort(); // a package kept waiting can never be this long
        }
    }
    if (!hasRecipe && client.announced != 0) {
        std::abort();
    }
    return 0;
}
