#pragma once

// The one operation through which a client hands out its connection, so that
// the application can switch automatic reconnection on without seeing the
// socket behind it.
class IConnection
{
public:
    virtual ~IConnection() {}
    virtual void setAutoReconnection(bool on) = 0;
};
