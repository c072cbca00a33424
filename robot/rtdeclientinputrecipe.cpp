/*
 * Builds and uses the client's input recipe. sendInputSetup turns register enums into variable
 * names, sends them as one input setup request and returns the raw answer. unpackSetupInputPackage
 * pairs that answer's type list, position by position, with the requested registers to make typed
 * values. The register probes send a setup for a run of consecutive registers and keep those not
 * answered with NOT_FOUND or IN_USE, up to the requested count. sendPackage writes a package as
 * its recipe id byte followed by the values' wire forms.
 */
#include "rtdeclientbase.h"

#include "rtdevaluefactory.h"

#include <QDebug>

// The input side of the RTDE client: input setup (I), register probes and
// input data packages (U); the wire layout is in rtdeclientbase.cpp.

namespace UR {

namespace {

// How many bytes of an answer its log line shows at most.
constexpr int kLogBytes = 2048;

// Printable ASCII as it is, every other byte as \xNN: controller bytes never
// reach the log raw. At most `limit` bytes are shown.
QString printable(const QByteArray& bytes, int limit)
{
    QString text;
    const int n = qMin(bytes.size(), limit);
    text.reserve(n);
    for (int i = 0; i < n; ++i) {
        const uchar c = static_cast<uchar>(bytes.at(i));
        // The backslash is escaped too, so a backslash in the log always starts an escape; a byte
        // 0x07 shows as \x07, zero-filled to two hex digits, and 'A' as A.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            text += QLatin1Char(static_cast<char>(c));
        } else {
            text += QStringLiteral("\\x%1").arg(c, 2, 16, QLatin1Char('0'));
        }
    }
    // The dots mark a cut answer: with kLogBytes as limit, an answer of 3000 bytes shows its first
    // 2048 bytes and then the dots.
    if (bytes.size() > n) {
        text += QStringLiteral("...");
    }
    return text;
}

} // namespace

QByteArray RTDEClientBase::sendInputSetup(const std::vector<RTDEInputRegisterType>& registers)
{
    QStringList names;
    for (RTDEInputRegisterType r : registers) {
        names.append(RTDEInputRegistersMap.at(r));
    }
    const QByteArray payload = encodeVariableNames(names);
    // The payload is passed its own size as limit, so it is logged whole; only the answer is
    // capped at kLogBytes.
    qInfo().nospace().noquote() << "RTDE payload: " << printable(payload, payload.size());
    const QByteArray answer = sendAndReceive(InputSetupPackage, payload);
    qInfo().nospace().noquote() << "RTDE result: " << printable(answer, kLogBytes);
    return answer;
}

QStringList RTDEClientBase::getVariablesTypeListFromInputSetupAnswer(const QByteArray& answer) const
{
    // The answer's first byte is the recipe id, read back in unpackSetupInputPackage, so the type
    // names are decoded from offset 1.
    return decodeTypeList(answer, 1);
}

RTDEDataPackage
RTDEClientBase::unpackSetupInputPackage(const QByteArray& answer,
                                        const std::vector<RTDEInputRegisterType>& registers)
{
    RTDEDataPackage package;
    // The answer needs the recipe id byte and at least one more; anything shorter gives a package
    // with id 0, which isValid() and sendPackage() reject.
    if (answer.size() < 2) {
        return package;
    }
    package.id = static_cast<quint8>(answer.at(0));
    if (isInvalidRecipe(package.id)) {
        return package;
    }
    const QStringList types = getVariablesTypeListFromInputSetupAnswer(answer);
    if (static_cast<size_t>(types.size()) != registers.size()) {
        // Values are paired with registers by position: a list of another
        // length cannot be paired.
        qInfo().noquote() << "RTDEClient: input setup answered" << types.size() << "types for"
                          << registers.size() << "variables";
        // A fresh package is returned, not `package`, so the id just read is dropped and the
        // result counts as having no recipe.
        return RTDEDataPackage();
    }
    RTDEValueFactory* factory = RTDEValueFactory::getInstance();
    // Each value takes its type from the answer and its name from the register at the same
    // position, so the package order is the request order.
    for (int i = 0; i < types.size(); ++i) {
        package.append(factory->create(
            types.at(i), RTDEInputRegistersMap.at(registers[static_cast<size_t>(i)])));
    }
    return package;
}

RTDEDataPackage
RTDEClientBase::configureInputRegisters(const std::vector<RTDEInputRegisterType>& registers)
{
    return unpackSetupInputPackage(sendInputSetup(registers), registers);
}

bool RTDEClientBase::isValidRTDEValueType(const QString& type) const
{
    // Only these two answers count as not granted; any other string passes, even a type name the
    // value factory does not know.
    return type != QLatin1String("NOT_FOUND") && type != QLatin1String("IN_USE");
}

std::vector<RTDEInputRegisterType>
RTDEClientBase::getResolvedInputRegisters(RTDEInputRegisterType first, int count, int probeCount)
{
    std::vector<RTDEInputRegisterType> result;
    // Candidates stop at the last input variable of the table.
    const int last = static_cast<int>(RTDEInputRegistersMap.rbegin()->first);
    std::vector<RTDEInputRegisterType> candidates;
    // Candidates are consecutive enum values from `first`, at most probeCount of them; if `first`
    // is 3 below the table's last key, probeCount 10 gives only 4 candidates.
    for (int k = 0; k < probeCount && static_cast<int>(first) + k <= last; ++k) {
        candidates.push_back(static_cast<RTDEInputRegisterType>(static_cast<int>(first) + k));
    }
    if (candidates.empty()) {
        qInfo().noquote() << "RTDEClient: register probe with no candidates, nothing sent";
        return result;
    }
    const QByteArray answer = sendInputSetup(candidates);
    if (answer.size() < 2) {
        return result; // no answer: nothing is known to be free
    }
    const QStringList types = getVariablesTypeListFromInputSetupAnswer(answer);
    // The whole run is probed in one request and then filtered. With candidates r0..r4 answered
    // DOUBLE, IN_USE, NOT_FOUND, DOUBLE, DOUBLE and count 2, the result is r0 and r3, which need
    // not be adjacent. A count of 0 still sends the probe.
    const auto wanted = static_cast<unsigned int>(count);
    // A type list shorter than the candidates leaves the unmatched tail out rather than indexing
    // past the list.
    const size_t n = qMin(candidates.size(), static_cast<size_t>(types.size()));
    for (size_t i = 0; i < n && result.size() < wanted; ++i) {
        if (isValidRTDEValueType(types.at(static_cast<int>(i)))) {
            result.push_back(candidates[i]);
        }
    }
    return result;
}

namespace {

constexpr int kFirstBitRegister = 64;
constexpr int kBitRegisterEnd = 128;
constexpr int kWordRegisterCount = 48;

// The registers of a bank of 48 (doubles or ints) from `firstIndex` on.
std::vector<RTDEInputRegisterType> resolveWordRegisters(RTDEClientBase& client,
                                                        RTDEInputRegisterType bank,
                                                        const char* kind, int count, int firstIndex)
{
    if (!client.rtdeServerCanReceiveRequest()) {
        return {};
    }
    // Valid indexes are 0 to 47. The probe length 48 - firstIndex keeps every candidate in this
    // bank: firstIndex 10 probes the 38 registers from 10 to 47.
    if (firstIndex < 0 || firstIndex >= kWordRegisterCount) {
        qInfo().noquote() << "RTDEClient: no input" << kind << "register" << firstIndex;
        return {};
    }
    const auto first = static_cast<int>(bank);
    return client.getResolvedInputRegisters(static_cast<RTDEInputRegisterType>(first + firstIndex),
                                            count, kWordRegisterCount - firstIndex);
}

} // namespace

std::vector<RTDEInputRegisterType> RTDEClientBase::getResolvedInputDoubleRegisters(int count,
                                                                                   int firstIndex)
{
    return resolveWordRegisters(*this, RTDEInputRegisterType::input_double_register_0, "double",
                                count, firstIndex);
}

std::vector<RTDEInputRegisterType> RTDEClientBase::getResolvedInputInt32Registers(int count,
                                                                                  int firstIndex)
{
    return resolveWordRegisters(*this, RTDEInputRegisterType::input_int_register_0, "int", count,
                                firstIndex);
}

std::vector<RTDEInputRegisterType> RTDEClientBase::getResolvedInputBitBooleanRegisters(int count,
                                                                                       int firstBit)
{
    // Bit registers run from 64 to 127. firstBit 100 starts at input_bit_register_64 plus 36 and
    // probes the 28 registers up to 127.
    if (firstBit < kFirstBitRegister || firstBit >= kBitRegisterEnd) {
        qInfo().noquote() << "RTDEClient: no input bit register" << firstBit;
        return {};
    }
    const auto first = static_cast<int>(RTDEInputRegisterType::input_bit_register_64);
    return getResolvedInputRegisters(
        static_cast<RTDEInputRegisterType>(first + firstBit - kFirstBitRegister), count,
        kBitRegisterEnd - firstBit);
}

bool RTDEClientBase::sendPackage(const RTDEDataPackage& package)
{
    if (_state != Started) {
        return false;
    }
    if (!package.isValid()) {
        qInfo().noquote() << "RTDEClient: input package without recipe, not sent";
        return false;
    }
    // Every value is checked before any byte is built, so a refused package sends nothing at all.
    for (auto const& value : package.values()) {
        if (!value || value->isInvalid()) {
            // Its variable was not granted ("NOT_FOUND", "IN_USE"): the
            // payload would not match the recipe.
            qInfo().noquote() << "RTDEClient: input package of recipe"
                              << QString::number(package.recipeId())
                              << "holds an invalid value, not sent";
            return false;
        }
    }
    QByteArray payload;
    // The recipe id byte goes first, and writePayload appends the values behind it.
    payload.append(static_cast<char>(package.recipeId()));
    package.writePayload(payload);
    return send(DataPackage, payload);
}

} // namespace UR
