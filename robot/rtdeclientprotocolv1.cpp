#include "rtdeclientprotocolv1.h"

#include "rtdevaluefactory.h"

namespace UR {

RTDEClientProtocolV1::RTDEClientProtocolV1(QObject* parent)
    : RTDEClientBase(RTDEProtocolVersion1, parent)
{}

RTDEClientProtocolV1::~RTDEClientProtocolV1() = default;

bool RTDEClientProtocolV1::configureOutput(const std::vector<RTDEOutputRegisterType>& outputs)
{
    // The old recipe goes first: data packages that arrive during the
    // request no longer match anything.
    outputData = RTDEDataPackage();
    QStringList names;
    for (RTDEOutputRegisterType output : outputs) {
        names.append(RTDEOutputRegisterMap.at(output));
    }
    const QByteArray answer = sendAndReceive(OutputSetupPackage, encodeVariableNames(names));
    return unpackSetupOutputPackage(answer, names);
}

bool RTDEClientProtocolV1::unpackSetupOutputPackage(const QByteArray& answer,
                                                    const QStringList& names)
{
    const QStringList types = decodeTypeList(answer, 0);
    RTDEDataPackage package;
    bool ok = types.size() == names.size() && !types.contains(QStringLiteral("NOT_FOUND"));
    RTDEValueFactory* factory = RTDEValueFactory::getInstance();
    for (int i = 0; ok && i < types.size(); ++i) {
        std::unique_ptr<RTDEValue> value = factory->create(types.at(i), names.at(i));
        // A type the factory does not hold gives an INVALID value, and so
        // does the answer "INVALID" itself: neither can be decoded.
        ok = !value->isInvalid() && value->typeString() == types.at(i) &&
             package.append(std::move(value));
    }
    if (!ok) {
        outputData = RTDEDataPackage();
        return false;
    }
    package.id = 1;
    outputData = std::move(package);
    return true;
}

bool RTDEClientProtocolV1::unpackDataPackage(const QByteArray& payload)
{
    if (!outputData.isValid() || !outputData.readPayload(payload)) {
        return false;
    }
    emit newData();
    return true;
}

int RTDEClientProtocolV1::dataPackageSize() const
{
    return outputData.isValid() ? static_cast<int>(outputData.byteSize) + __headerSize : -1;
}

} // namespace UR
