#pragma once

#include "forcesensorinterface.h"

#include <QByteArray>

#include <map>

// A new default-constructed sensor object of class T, owned by the caller.
template <typename T>
ForceSensorInterface* newForceSensor()
{
    return new T();
}

// Turns a sensor model key into a new sensor object. The one instance is
// built on first use (also from static initialisers) and registers the two
// built-in models itself, 1 ForceSensorKR110 and 2 ForceSensorKR220: the
// models do not register from static initialisers of their own, which a
// linker drops from a static library when nothing else in their file is used.
class ForceSensorFactory
{
public:
    using Creator = ForceSensorInterface* (*)();

    static ForceSensorFactory& getInstance();

    // A new object of the model registered under the key, owned by the
    // caller; null when no model is registered under it.
    ForceSensorInterface* create(unsigned char key) const;

    // Registers a creator under the key only when the key is still free;
    // true when it was entered. A null creator is refused.
    bool registerSensor(unsigned char key, Creator creator);

    // The model key of the driver's "GET FWV" reply: the digit value of its
    // third character. False for a reply shorter than three characters or
    // whose third character is no decimal digit ("UNKNOWN").
    static bool modelKeyFromFirmwareVersion(QByteArray const& reply, unsigned char& key);

    ForceSensorFactory(ForceSensorFactory const&) = delete;
    ForceSensorFactory& operator=(ForceSensorFactory const&) = delete;

private:
    ForceSensorFactory();

    std::map<unsigned char, Creator> creators;
};
