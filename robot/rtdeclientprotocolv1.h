#pragma once

#include "rtdeclientbase.h"
#include "rtdeoutputregistertype.h"

#include <QByteArray>
#include <QObject>
#include <QStringList>
#include <vector>

namespace UR {

// RTDE client for protocol version 1: sets up the output recipe and decodes
// every data package into the values of the output package.
//
// In protocol version 1 neither the setup answer nor the data packages carry
// a recipe id; a recipe that stands is marked by the output package's id 1.
// A data package is decoded and announced (`newData`) only while a recipe
// stands and only when its payload has exactly the recipe's size; anything
// else leaves the values as they were.
class RTDEClientProtocolV1 : public RTDEClientBase
{
    Q_OBJECT

public:
    explicit RTDEClientProtocolV1(QObject* parent = nullptr);
    ~RTDEClientProtocolV1() override;

    // Asks the controller for the outputs, in this order; true when it
    // accepted every one with the type its value class has. Any failure
    // leaves an empty output package with recipe id 0.
    bool configureOutput(const std::vector<RTDEOutputRegisterType>& outputs);
    // Checks a setup answer against the requested names and builds the
    // output values from it.
    bool unpackSetupOutputPackage(const QByteArray& answer, const QStringList& names);

protected:
    bool unpackDataPackage(const QByteArray& payload) override;
    // Version 1 data packages carry no recipe id: header and values.
    int dataPackageSize() const override;
};

} // namespace UR
