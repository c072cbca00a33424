/*
 * Keeps a map from model key to creator function, filled by the private constructor of the lazily
 * built single instance, and turns a firmware reply into such a key.
 */
#include "forcesensorfactory.h"

#include "forcesensorkr110.h"
#include "forcesensorkr220.h"

ForceSensorFactory& ForceSensorFactory::getInstance()
{
    static ForceSensorFactory instance;
    return instance;
}

ForceSensorFactory::ForceSensorFactory()
{
    registerSensor(ForceSensorKR110::__factoryKey, &newForceSensor<ForceSensorKR110>);
    registerSensor(ForceSensorKR220::__factoryKey, &newForceSensor<ForceSensorKR220>);
}

ForceSensorInterface* ForceSensorFactory::create(unsigned char key) const
{
    auto const it = creators.find(key);
    return it == creators.end() ? nullptr : it->second();
}

bool ForceSensorFactory::registerSensor(unsigned char key, Creator creator)
{
    if (creator == nullptr) {
        return false;
    }
    // emplace leaves an existing entry alone, so a second registration under a key returns false
    // and the first creator stays.
    return creators.emplace(key, creator).second;
}

bool ForceSensorFactory::modelKeyFromFirmwareVersion(QByteArray const& reply, unsigned char& key)
{
    if (reply.size() < 3 || reply[2] < '0' || reply[2] > '9') {
        return false;
    }
    key = static_cast<unsigned char>(reply[2] - '0');
    return true;
}
