#pragma once

#include "tcp_connection.h"

#include <QByteArray>
#include <QObject>
#include <string>

namespace UR {

// Transport half of the client of the controller's primary interface: owns
// the TCP link, collects the received bytes in `buffer`, hands them to the
// virtual updateData after each arrival and sends URScript text on the same
// link. The parser of the stream is the subclass's updateData.
//
// The stream's framing starts afresh with every link: `buffer` is emptied
// whenever the link is lost or made again, so no half message of an old link
// is glued to the bytes of a new one.
//
// The client emits nothing while it is destroyed: the closing of its link is
// logged by the link but not passed on as disconnected().
//
// A receiver of the data signals may run a nested event loop while the parse
// is under way. A new arrival then only appends its bytes to `buffer`; the
// parse that is running takes them up before it returns, and dataUpdated()
// follows once, after it.
class PrimaryClientBase : public QObject
{
    Q_OBJECT
public:
    PrimaryClientBase();
    ~PrimaryClientBase() override;

    PrimaryClientBase(PrimaryClientBase const&) = delete;
    PrimaryClientBase& operator=(PrimaryClientBase const&) = delete;

    // The link, for switching auto-reconnection on before openConnection.
    // Owned by the client.
    IConnection* getConnection();

    // Connects to `host` on the primary port, within the connection's
    // time-out.
    bool openConnection(std::string host);

    // Sends the text unchanged (up to its first NUL byte); no line end is
    // added. False when the socket refused it or it was not written in time.
    bool write(std::string text);
    // Hands the text to the link and returns at once; the event loop sends
    // it. For writes made while the robot program is served every 8 ms.
    bool writeWithoutWaiting(std::string const& text);

    // Consumes complete messages from the front of `buffer` and leaves the
    // rest. Does nothing here.
    virtual void updateData(QByteArray& buffer);

    static constexpr int __primaryPort = 30001;

signals:
    void robotModeDataUpdated();
    void configurationDataUpdated();
    void masterboardDataUpdated();
    void dataUpdated();
    void disconnected();

private slots:
    void onDisconnected();
    void onReadyRead();

protected:
    QByteArray buffer;
    TcpConnection connection;

private:
    // Drops what is left of the previous link's stream.
    void resetStream();

    bool parsing = false;
};

} // namespace UR
