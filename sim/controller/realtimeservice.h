#pragma once

#include "service.h"

#include <QByteArray>

#include <map>
#include <string>
#include <vector>

class QTimer;

namespace controllersim {

// Faults of the realtime stream. They change what the messages declare or
// how they are cut, never the order of the bytes.
struct RealtimeFaults
{
    // Bytes after the layout's slots in every message, counted by its length
    // field (newer controllers send longer messages).
    int extraBytes = 0;
    // When set, the length field says `declaredLength` (zero and negative
    // values included) instead of the message's real length.
    bool overrideLength = false;
    qint32 declaredLength = 0;
    // Above 0: every message goes out in two pieces, the first `splitAt`
    // bytes and, `splitGapMs` later, the rest.
    int splitAt = 0;
    int splitGapMs = 0;
};

// The controller's realtime interface (TCP 30003): from the moment a client
// connects it gets a state message every period (8 ms, 125 Hz), whatever it
// sends; the text it sends (script command lines) is recorded.
//
// Message: int32 big-endian length (the whole message, this field
// included), then the slots as IEEE-754 doubles, big-endian; 132 slots
// (1060 bytes) in the newer layout, 101 slots (812 bytes) in the older one.
// Slot 0 is the controller time, advanced by the period with every message
// unless the test set it; every other slot is what the test set (0 unset).
class RealtimeService : public Service
{
    Q_OBJECT

public:
    static constexpr quint16 defaultPort = 30003;
    static constexpr int newerLayoutSlots = 132; // 1060 bytes
    static constexpr int olderLayoutSlots = 101; // 812 bytes

    explicit RealtimeService(QHostAddress address, quint16 port = defaultPort);
    ~RealtimeService() override;

    void setSlotCount(int count);
    void setSlot(int index, double value);
    // Slot 0 follows the stream's clock again.
    void clearTime();
    void setFaults(RealtimeFaults faults);
    // Milliseconds between messages; 8 by default.
    void setPeriodMs(int ms);

    // One message as the stream would send it now.
    QByteArray message() const;
    int messagesSent() const;
    // The text the clients sent, in arrival order.
    QByteArray receivedText() const;

protected:
    void clientConnected(QTcpSocket* client) override;
    void clientData(QTcpSocket* client, QByteArray& pending) override;

private:
    QByteArray encode() const;
    void onTick();

    int slotCount = newerLayoutSlots;
    std::map<int, double> slotValues;
    bool timeSet = false;
    double streamTime = 0.0;
    int periodMs = 8;
    RealtimeFaults faults;
    int sent = 0;
    QByteArray text;
    std::vector<QTcpSocket*> links;
    QTimer* timer = nullptr;
};

} // namespace controllersim
