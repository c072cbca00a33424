/*
 * Emulates the controller's RTDE server for tests. Each TCP client becomes a Session, and sessions
 * are numbered from 1 in connection order. clientData cuts frames (a 2-byte big-endian size that
 * counts the header, a type byte, then the payload) from the client's pending bytes. handle
 * answers the requests V, v, O, I, S and P, and records U input packages and M text messages.
 * Recipes resolve names against output and input type tables that tests can change. A precise
 * timer streams data packages to every started session at the set rate, and test setters go
 * through inServiceThread. A session's records stay after its socket goes.
 */
#include "rtdeservice.h"

#include <QDataStream>
#include <QPointer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

namespace controllersim {

namespace {

// The size field of a frame counts these three bytes as well: two for the size and one for the
// type.
constexpr int kHeaderSize = 3;
// Packages the stream sends at most in one go to catch up after a stall;
// beyond that the backlog is dropped, as a controller does not queue data.
constexpr qint64 kMaxCatchUp = 4;
// The longest gap between the pieces of a split package; the service's
// thread waits it out.
constexpr int kMaxGapMs = 200;

// Elements and element type of each RTDE type string.
struct TypeShape
{
    // Number of elements, for example 6 for VECTOR6D and 1 for any scalar type.
    int count;
    char element; // 'b' bool, 'B' uint8, 'u' uint32, 'U' uint64, 'i' int32, 'd' double
};

// Leaves `shape` untouched and returns false for a name outside the table, such as "NOT_FOUND";
// callers then write, read or count nothing.
bool shapeOf(std::string const& type, TypeShape& shape)
{
    static std::map<std::string, TypeShape> const shapes = {
        {"BOOL", {1, 'b'}},          {"UINT8", {1, 'B'}},    {"UINT32", {1, 'u'}},
        {"UINT64", {1, 'U'}},        {"INT32", {1, 'i'}},    {"DOUBLE", {1, 'd'}},
        {"VECTOR3D", {3, 'd'}},      {"VECTOR6D", {6, 'd'}}, {"VECTOR6INT32", {6, 'i'}},
        {"VECTOR6UINT32", {6, 'u'}},
    };
    auto const found = shapes.find(type);
    if (found == shapes.end()) {
        return false;
    }
    shape = found->second;
    return true;
}

// 'U' and 'd' take the default branch, so both are 8 bytes.
int elementSize(char element)
{
    switch (element) {
    case 'b':
    case 'B':
        return 1;
    case 'u':
    case 'i':
        return 4;
    default:
        return 8;
    }
}

// Bytes a value of `type` takes on the wire, for example VECTOR6INT32 gives 6 * 4 = 24. An unknown
// type counts 0, which is how recordInput sums a recipe's expected size.
int wireSize(std::string const& type)
{
    TypeShape shape{};
    return shapeOf(type, shape) ? shape.count * elementSize(shape.element) : 0;
}

// Returns the stream so that frame() can chain its writes straight after the call.
QDataStream& bigEndian(QDataStream& stream)
{
    stream.setByteOrder(QDataStream::BigEndian);
    stream.setFloatingPointPrecision(QDataStream::DoublePrecision);
    return stream;
}

// The unsigned and int32 cases cast the variant's 64-bit value down to the field's width before
// writing it.
void writeElement(QDataStream& out, char element, QVariant const& v)
{
    switch (element) {
    case 'b':
        out << static_cast<quint8>(v.toBool() ? 1 : 0);
        break;
    case 'B':
        out << static_cast<quint8>(v.toUInt());
        break;
    case 'u':
        out << static_cast<quint32>(v.toULongLong());
        break;
    case 'U':
        out << static_cast<quint64>(v.toULongLong());
        break;
    case 'i':
        out << static_cast<qint32>(v.toLongLong());
        break;
    default:
        out << v.toDouble();
        break;
    }
}

// Widens every integer to qulonglong or qlonglong, so a decoded value does not keep the width it
// had on the wire. A short payload leaves the value at zero and sets the stream's status, which
// recordInput checks.
QVariant readElement(QDataStream& in, char element)
{
    switch (element) {
    case 'b': {
        quint8 b = 0;
        in >> b;
        return QVariant(b != 0);
    }
    case 'B': {
        quint8 b = 0;
        in >> b;
        return QVariant(static_cast<qulonglong>(b));
    }
    case 'u': {
        quint32 u = 0;
        in >> u;
        return QVariant(static_cast<qulonglong>(u));
    }
    case 'U': {
        quint64 u = 0;
        in >> u;
        return QVariant(static_cast<qulonglong>(u));
    }
    case 'i': {
        qint32 i = 0;
        in >> i;
        return QVariant(static_cast<qlonglong>(i));
    }
    default: {
        double d = 0.0;
        in >> d;
        return QVariant(d);
    }
    }
}

// A value of `type` from what the test set: a scalar, or the elements of a
// list (missing ones are zero). Unknown types write nothing.
void writeValue(QDataStream& out, std::string const& type, QVariant const& value)
{
    TypeShape shape{};
    if (!shapeOf(type, shape)) {
        return;
    }
    if (shape.count == 1) {
        // An unset (invalid) value is written as zero.
        writeElement(out, shape.element, value.isValid() ? value : QVariant(0));
        return;
    }
    // A value that is not a list gives an empty list, so every element is written as zero;
    // elements beyond the shape's count are ignored.
    QVariantList const list = value.toList();
    for (int k = 0; k < shape.count; ++k) {
        writeElement(out, shape.element, k < list.size() ? list.at(k) : QVariant(0));
    }
}

QVariant readValue(QDataStream& in, std::string const& type)
{
    TypeShape shape{};
    if (!shapeOf(type, shape)) {
        // An unknown type consumes no bytes.
        return QVariant();
    }
    if (shape.count == 1) {
        return readElement(in, shape.element);
    }
    QVariantList list;
    for (int k = 0; k < shape.count; ++k) {
        list.append(readElement(in, shape.element));
    }
    return list;
}

// For example, a 1-byte payload gives the bytes 00 04 <type> <payload>. The size is a quint16, so
// it cannot hold a payload above 65532 bytes.
QByteArray frame(char type, QByteArray const& payload)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    bigEndian(out) << static_cast<quint16>(payload.size() + kHeaderSize)
                   << static_cast<quint8>(type);
    return bytes + payload;
}

// Splits on commas only, with no trimming. An empty payload yields one empty name, which no type
// table holds.
std::vector<std::string> splitNames(QByteArray const& payload)
{
    std::vector<std::string> names;
    for (QByteArray const& part : payload.split(',')) {
        names.push_back(part.toStdString());
    }
    return names;
}

std::string joinTypes(std::vector<std::string> const& types)
{
    std::string text;
    for (size_t i = 0; i < types.size(); ++i) {
        text += (i == 0 ? "" : ",") + types[i];
    }
    return text;
}

// Output names the server knows by default, mapped to their RTDE types. Tests may add or remove
// names with setOutputType.
std::map<std::string, std::string> defaultOutputTypes()
{
    std::map<std::string, std::string> t = {
        {"timestamp", "DOUBLE"},
        {"actual_digital_input_bits", "UINT64"},
        {"actual_execution_time", "DOUBLE"},
        {"robot_mode", "INT32"},
        {"joint_mode", "VECTOR6INT32"},
        {"safety_mode", "INT32"},
        {"actual_tool_accelerometer", "VECTOR3D"},
        {"speed_scaling", "DOUBLE"},
        {"target_speed_fraction", "DOUBLE"},
        {"actual_momentum", "DOUBLE"},
        {"actual_main_voltage", "DOUBLE"},
        {"actual_robot_voltage", "DOUBLE"},
        {"actual_robot_current", "DOUBLE"},
        {"actual_digital_output_bits", "UINT64"},
        {"runtime_state", "UINT32"},
        {"robot_status_bits", "UINT32"},
        {"safety_status_bits", "UINT32"},
        {"output_bit_registers0_to_31", "UINT32"},
        {"output_bit_registers32_to_63", "UINT32"},
        {"tool_output_mode", "UINT8"},
    };
    // Every one of these names carries six doubles.
    for (char const* name :
         {"target_q", "target_qd", "target_qdd", "target_current", "target_moment", "actual_q",
          "actual_qd", "actual_current", "joint_control_output", "actual_TCP_pose",
          "actual_TCP_speed", "actual_TCP_force", "target_TCP_pose", "target_TCP_speed",
          "joint_temperatures", "actual_joint_voltage"}) {
        t[name] = "VECTOR6D";
    }
    // Integer and double registers 0 to 47; bit registers 64 to 127 follow as single BOOLs.
    for (int n = 0; n < 48; ++n) {
        t["output_int_register_" + std::to_string(n)] = "INT32";
        t["output_double_register_" + std::to_string(n)] = "DOUBLE";
    }
    for (int n = 64; n < 128; ++n) {
        t["output_bit_register_" + std::to_string(n)] = "BOOL";
    }
    return t;
}

std::map<std::string, std::string> defaultInputTypes()
{
    std::map<std::string, std::string> t = {
        {"external_force_torque", "VECTOR6D"},     {"speed_slider_mask", "UINT32"},
        {"speed_slider_fraction", "DOUBLE"},       {"standard_digital_output_mask", "UINT8"},
        {"standard_digital_output", "UINT8"},      {"configurable_digital_output_mask", "UINT8"},
        {"configurable_digital_output", "UINT8"},  {"tool_digital_output_mask", "UINT8"},
        {"tool_digital_output", "UINT8"},          {"standard_analog_output_mask", "UINT8"},
        {"standard_analog_output_type", "UINT8"},  {"standard_analog_output_0", "DOUBLE"},
        {"standard_analog_output_1", "DOUBLE"},    {"input_bit_registers0_to_31", "UINT32"},
        {"input_bit_registers32_to_63", "UINT32"},
    };
    for (int n = 0; n < 48; ++n) {
        t["input_int_register_" + std::to_string(n)] = "INT32";
        t["input_double_register_" + std::to_string(n)] = "DOUBLE";
    }
    for (int n = 64; n < 128; ++n) {
        t["input_bit_register_" + std::to_string(n)] = "BOOL";
    }
    return t;
}

} // namespace

RtdeService::RtdeService(QHostAddress address, quint16 port)
    : Service(address, port), outputTypes(defaultOutputTypes()), inputTypes(defaultInputTypes())
{
    // The timer is only started by updateStream, once some session has started.
    streamTimer = new QTimer(this);
    streamTimer->setTimerType(Qt::PreciseTimer);
    connect(streamTimer, &QTimer::timeout, this, &RtdeService::onStreamTick);
}

RtdeService::~RtdeService() = default;

// ---------------------------------------------------------------------------
// Set-up by the test

void RtdeService::setOutput(std::string const& name, QVariant const& value)
{
    // dataPackage reads this value for every session whose output recipe names it. Names never set
    // go out as zeros, except timestamp.
    inServiceThread([this, name, value] { outputValues[name] = value; });
}

void RtdeService::setOutputType(std::string const& name, std::string const& type)
{
    // An empty type removes the name, so later setups answer NOT_FOUND for it. Recipes already set
    // up keep their own copy of the type.
    inServiceThread([this, name, type] {
        if (type.empty()) {
            outputTypes.erase(name);
        } else {
            outputTypes[name] = type;
        }
    });
}

void RtdeService::setInputType(std::string const& name, std::string const& type)
{
    inServiceThread([this, name, type] {
        if (type.empty()) {
            inputTypes.erase(name);
        } else {
            inputTypes[name] = type;
        }
    });
}

void RtdeService::setInputHeldByController(std::string const& name, bool held)
{
    // A held name answers IN_USE in inputSetup, whichever session asks for it.
    inServiceThread([this, name, held] {
        if (held) {
            heldByController.insert(name);
        } else {
            heldByController.erase(name);
        }
    });
}

void RtdeService::setAcceptedVersions(std::set<int> accepted)
{
    inServiceThread([this, accepted] { versions = accepted; });
}

void RtdeService::setControllerVersion(quint32 major, quint32 minor, quint32 patch, quint32 build)
{
    inServiceThread([=] {
        controllerVersion[0] = major;
        controllerVersion[1] = minor;
        controllerVersion[2] = patch;
        controllerVersion[3] = build;
    });
}

void RtdeService::setStreamRate(int hz)
{
    inServiceThread([this, hz] {
        // A rate of zero or below falls back to 125 Hz. The timer period is half the stream
        // period, for example 500 / 125 = 4 ms; above 500 Hz it bottoms out at 1 ms.
        rateHz = hz > 0 ? hz : 125;
        // The stream's clock starts over at the new rate.
        streamClock.restart();
        // Resetting the count with the clock keeps onStreamTick's "due" counting from zero rather
        // than sending a backlog.
        ticksSent = 0;
        // Only a running timer is rescheduled here; a stopped one is started by updateStream at
        // the current rate.
        if (streamTimer->isActive()) {
            streamTimer->start(qMax(1, 500 / rateHz));
        }
    });
}

void RtdeService::setFaults(RtdeFaults newFaults)
{
    inServiceThread([this, newFaults] { faults = newFaults; });
}

void RtdeService::setAnswerPayload(char requestType, QByteArray const& payload)
{
    // The replacement payload is framed with the request's own type. Clearing the silent entry
    // makes the last setter win.
    inServiceThread([this, requestType, payload] {
        silentAnswers.erase(requestType);
        replacedAnswers[requestType] = payload;
    });
}

void RtdeService::setNoAnswer(char requestType)
{
    inServiceThread([this, requestType] {
        replacedAnswers.erase(requestType);
        silentAnswers.insert(requestType);
    });
}

void RtdeService::clearAnswers()
{
    inServiceThread([this] {
        replacedAnswers.clear();
        silentAnswers.clear();
    });
}

// ---------------------------------------------------------------------------
// Records

int RtdeService::sessionCount() const
{
    // Counts ended sessions too, since their records stay.
    return inServiceThread([this] { return static_cast<int>(sessions.size()); });
}

template <typename R, typename F>
R RtdeService::readSession(int session, R fallback, F get) const
{
    // Session numbers start at 1, and numbers out of range give `fallback`. The lambda captures by
    // reference, which holds because inServiceThread returns its result, so it has already run.
    return inServiceThread([&]() -> R {
        if (session < 1 || session > static_cast<int>(sessions.size())) {
            return fallback;
        }
        return get(sessions[static_cast<size_t>(session - 1)]);
    });
}

namespace {

template <typename Variables>
std::vector<std::string> namesOf(Variables const& variables)
{
    std::vector<std::string> names;
    for (auto const& v : variables) {
        names.push_back(v.name);
    }
    return names;
}

} // namespace

bool RtdeService::sessionOpen(int session) const
{
    // A session is open until sessionEnded clears its link.
    return readSession(session, false, [](Session const& s) { return s.link != nullptr; });
}

bool RtdeService::sessionStarted(int session) const
{
    return readSession(session, false, [](Session const& s) { return s.started; });
}

int RtdeService::negotiatedVersion(int session) const
{
    return readSession(session, 0, [](Session const& s) { return s.version; });
}

std::vector<std::string> RtdeService::outputRecipe(int session) const
{
    return readSession(session, std::vector<std::string>(),
                       [](Session const& s) { return namesOf(s.outputs); });
}

std::vector<std::string> RtdeService::inputRecipe(int session) const
{
    return readSession(session, std::vector<std::string>(),
                       [](Session const& s) { return namesOf(s.inputs); });
}

int RtdeService::dataPackagesSent(int session) const
{
    return readSession(session, 0, [](Session const& s) { return s.dataSent; });
}

std::vector<RtdeInputPackage> RtdeService::inputPackages(int session) const
{
    return readSession(session, std::vector<RtdeInputPackage>(),
                       [](Session const& s) { return s.inputPackages; });
}

std::vector<RtdeTextMessage> RtdeService::textMessages(int session) const
{
    return readSession(session, std::vector<RtdeTextMessage>(),
                       [](Session const& s) { return s.messages; });
}

std::vector<char> RtdeService::requestTypes(int session) const
{
    return readSession(session, std::vector<char>(), [](Session const& s) { return s.requests; });
}

// ---------------------------------------------------------------------------
// Sessions and requests

void RtdeService::clientConnected(QTcpSocket* client)
{
    // The map stores an index, not a pointer, because emplace_back may move every Session.
    sessions.emplace_back();
    sessions.back().link = client;
    sessionIndex[client] = static_cast<int>(sessions.size()) - 1;
    // Both signals can fire for one socket; the second call finds no index and returns.
    connect(client, &QTcpSocket::disconnected, this, [this, client] { sessionEnded(client); });
    connect(client, &QObject::destroyed, this, [this, client] { sessionEnded(client); });
}

// The returned pointer is only valid until the next session is added to the vector.
RtdeService::Session* RtdeService::sessionOf(QTcpSocket* client)
{
    auto const found = sessionIndex.find(client);
    return found == sessionIndex.end() ? nullptr : &sessions[static_cast<size_t>(found->second)];
}

// Clears the inputs so other sessions can claim those names. Its outputs and records stay, but the
// stream skips it because its link is null.
void RtdeService::sessionEnded(QTcpSocket* client)
{
    Session* session = sessionOf(client);
    if (session == nullptr) {
        return;
    }
    // Its inputs are free again; its records stay.
    session->link = nullptr;
    session->started = false;
    session->inputs.clear();
    session->inputRecipeId = 0;
    sessionIndex.erase(client);
    updateStream();
}

void RtdeService::clientData(QTcpSocket* client, QByteArray& pending)
{
    // Each pass takes at most one frame, and the session is looked up again each pass.
    while (pending.size() >= kHeaderSize) {
        Session* session = sessionOf(client);
        if (session == nullptr) {
            pending.clear();
            return;
        }
        auto const* u = reinterpret_cast<uchar const*>(pending.constData());
        // For example, 00 03 'S' is a whole start request with an empty payload.
        int const size = (int(u[0]) << 8) | int(u[1]);
        char const type = static_cast<char>(u[2]);
        // A size below the header's own size cannot move past this frame.
        if (size < kHeaderSize) {
            // Nothing after this can be framed again.
            pending.clear();
            client->disconnectFromHost();
            return;
        }
        // An incomplete frame stays in `pending` whole.
        if (size > pending.size()) {
            return; // the rest comes later
        }
        QByteArray const payload = pending.mid(kHeaderSize, size - kHeaderSize);
        pending.remove(0, size);
        // Every framed type is recorded, unknown ones included.
        session->requests.push_back(type);
        handle(client, *session, type, payload);
    }
}

// U and M frames are only recorded and get no answer. A type set silent gets nothing. A replaced
// answer skips answer(), so it changes no session state: a replaced 'S' does not start the
// session.
void RtdeService::handle(QTcpSocket* client, Session& session, char type, QByteArray const& payload)
{
    if (type == 'U') {
        recordInput(session, payload);
        return;
    }
    if (type == 'M') {
        recordMessage(session, payload);
        return;
    }
    if (std::string("VvOISP").find(type) == std::string::npos) {
        return; // not a request
    }
    if (silentAnswers.count(type) > 0) {
        return;
    }
    auto const replaced = replacedAnswers.find(type);
    QByteArray const reply =
        replaced != replacedAnswers.end() ? replaced->second : answer(session, type, payload);
    QByteArray bytes;
    // These packages carry the current values and go out ahead of the answer. They only go out
    // when the session has an output recipe, and they count in dataSent.
    for (int k = 0; k < faults.dataAheadOfAnswers && !session.outputs.empty(); ++k) {
        bytes += dataPackage(session);
        ++session.dataSent;
    }
    bytes += frame(type, reply);
    int const splitAt = faults.splitAnswersAt;
    int const gapMs = faults.splitAnswersGapMs;
    // The QPointer lets the timer skip a socket destroyed during the delay. The split settings are
    // taken when the request arrives, not when the timer fires.
    if (faults.answerDelayMs > 0) {
        QPointer<QTcpSocket> link(client);
        QTimer::singleShot(faults.answerDelayMs, this, [link, bytes, splitAt, gapMs] {
            if (link) {
                writePieces(link, bytes, splitAt, gapMs);
            }
        });
    } else {
        writePieces(client, bytes, splitAt, gapMs);
    }
    // Runs at once even when the answer is delayed, so a start can set the stream going before its
    // answer goes out.
    updateStream();
}

QByteArray RtdeService::answer(Session& session, char type, QByteArray const& payload)
{
    switch (type) {
    case 'V': {
        // The answer is 1 only when the payload is exactly 2 bytes and the version is accepted. A
        // rejected request keeps the session's previous version.
        quint16 asked = 0;
        QDataStream in(payload);
        bigEndian(in) >> asked;
        bool const accepted = payload.size() == 2 && versions.count(asked) > 0;
        if (accepted) {
            session.version = asked;
        }
        return QByteArray(1, accepted ? '\x01' : '\x00');
    }
    // Answers major, minor, patch and build, in that order, in big-endian.
    case 'v': {
        QByteArray bytes;
        QDataStream out(&bytes, QIODevice::WriteOnly);
        bigEndian(out) << controllerVersion[0] << controllerVersion[1] << controllerVersion[2]
                       << controllerVersion[3];
        return bytes;
    }
    case 'O':
        return outputSetup(session, payload);
    case 'I':
        // The session's index comes from its place in `sessions`, which `session` points into.
        return inputSetup(session, static_cast<int>(&session - sessions.data()), payload);
    case 'S': {
        // A start succeeds when either recipe is set, and the answer is one byte: 1 or 0.
        bool const can = !session.outputs.empty() || !session.inputs.empty();
        if (can) {
            session.started = true;
        }
        return QByteArray(1, can ? '\x01' : '\x00');
    }
    case 'P':
        // A pause always succeeds.
        session.started = false;
        return QByteArray(1, '\x01');
    default:
        return QByteArray();
    }
}

// Every name gets a type in the answer, in order, but any unknown name leaves the session with no
// output recipe, dropping a previous one too. For example, "timestamp,foo" answers
// "DOUBLE,NOT_FOUND" and sets no outputs. The answer carries no recipe id.
QByteArray RtdeService::outputSetup(Session& session, QByteArray const& payload)
{
    std::vector<Variable> recipe;
    std::vector<std::string> types;
    bool complete = true;
    for (std::string const& name : splitNames(payload)) {
        auto const found = outputTypes.find(name);
        if (found == outputTypes.end()) {
            types.push_back("NOT_FOUND");
            complete = false;
        } else {
            types.push_back(found->second);
            recipe.push_back({name, found->second});
        }
    }
    session.outputs = complete ? recipe : std::vector<Variable>();
    return QByteArray::fromStdString(joinTypes(types));
}

// A name is in use when the controller holds it or another session's input recipe lists it. The
// session's own inputs never block it, so it can set up again. An unknown name answers NOT_FOUND
// before any in-use check.
QByteArray RtdeService::inputSetup(Session& session, int index, QByteArray const& payload)
{
    std::vector<Variable> recipe;
    std::vector<std::string> types;
    bool complete = true;
    for (std::string const& name : splitNames(payload)) {
        bool held = heldByController.count(name) > 0;
        // The search stops as soon as the name is found held.
        for (size_t other = 0; other < sessions.size() && !held; ++other) {
            if (static_cast<int>(other) == index) {
                continue;
            }
            for (Variable const& v : sessions[other].inputs) {
                held = held || v.name == name;
            }
        }
        auto const found = inputTypes.find(name);
        if (found == inputTypes.end()) {
            types.push_back("NOT_FOUND");
            complete = false;
        } else if (held) {
            types.push_back("IN_USE");
            complete = false;
        } else {
            types.push_back(found->second);
            recipe.push_back({name, found->second});
        }
    }
    // A failed setup answers id 0 and keeps the session's previous recipe and id. The answer is
    // the id byte followed by the types.
    int id = 0;
    if (complete) {
        // Ids cycle through 1 to 255 per session, never 0. For example, 255 % 255 + 1 gives 1
        // again.
        session.lastRecipeId = session.lastRecipeId % 255 + 1;
        id = session.lastRecipeId;
        session.inputRecipeId = id;
        session.inputs = recipe;
    }
    return QByteArray(1, static_cast<char>(id)) + QByteArray::fromStdString(joinTypes(types));
}

void RtdeService::recordInput(Session& session, QByteArray const& payload)
{
    RtdeInputPackage package;
    package.raw = payload;
    package.recipeId = payload.isEmpty() ? -1 : static_cast<uchar>(payload.at(0));
    // For example, a recipe of one DOUBLE and one INT32 expects 1 + 8 + 4 = 13 bytes.
    int expected = 1;
    for (Variable const& v : session.inputs) {
        expected += wireSize(v.type);
    }
    // Values are decoded only for the current recipe id at exactly the expected size. Every
    // package is recorded raw whatever happens.
    if (session.inputRecipeId != 0 && package.recipeId == session.inputRecipeId &&
        payload.size() == expected) {
        QDataStream in(payload.mid(1));
        bigEndian(in);
        for (Variable const& v : session.inputs) {
            package.values.emplace_back(v.name, readValue(in, v.type));
        }
        package.decoded = in.status() == QDataStream::Ok;
    }
    session.inputPackages.push_back(package);
}

// Reads a length-prefixed message, then a length-prefixed source, then a level byte. The strict
// "<" checks leave room for the byte that follows each field. Fields that are not reached keep
// their defaults, and wellFormed needs every byte used, with none left over.
void RtdeService::recordMessage(Session& session, QByteArray const& payload)
{
    RtdeTextMessage message;
    auto const* u = reinterpret_cast<uchar const*>(payload.constData());
    int const n = payload.size();
    int at = 0;
    if (at < n) {
        int const messageLength = u[at++];
        if (at + messageLength < n) {
            message.message = payload.mid(at, messageLength).toStdString();
            at += messageLength;
            int const sourceLength = u[at++];
            if (at + sourceLength < n) {
                message.source = payload.mid(at, sourceLength).toStdString();
                at += sourceLength;
                message.level = u[at++];
                message.wellFormed = at == n;
            }
        }
    }
    session.messages.push_back(message);
}

// ---------------------------------------------------------------------------
// Stream

QByteArray RtdeService::dataPackage(Session const& session) const
{
    // Names in the recipe without a set value are written as zeros.
    QByteArray payload;
    QDataStream out(&payload, QIODevice::WriteOnly);
    bigEndian(out);
    for (Variable const& v : session.outputs) {
        auto const set = outputValues.find(v.name);
        QVariant value = set != outputValues.end() ? set->second : QVariant();
        if (!value.isValid() && v.name == "timestamp") {
            // For example, at 125 Hz the 250th tick gives 2.0 s. Packages sent ahead of an answer
            // share the stream's current tick.
            value = static_cast<double>(ticksSent) / rateHz;
        }
        writeValue(out, v.type, value);
    }
    return frame('U', payload);
}

void RtdeService::writePieces(QTcpSocket* link, QByteArray const& bytes, int splitAt, int gapMs)
{
    // Nothing is written to a socket that is not connected.
    if (link->state() != QAbstractSocket::ConnectedState) {
        return;
    }
    // A split point outside the frame, or at either end, writes it in one go.
    if (splitAt <= 0 || splitAt >= bytes.size()) {
        link->write(bytes);
        return;
    }
    link->write(bytes.left(splitAt));
    link->flush();
    // The sleep blocks the service's thread, and with it every session and the stream timer.
    QThread::msleep(static_cast<unsigned long>(qBound(0, gapMs, kMaxGapMs)));
    // The socket can drop during the gap, and then the rest is not written.
    if (link->state() == QAbstractSocket::ConnectedState) {
        link->write(bytes.mid(splitAt));
        link->flush();
    }
}

void RtdeService::updateStream()
{
    // Only sessions that started and are still connected keep the stream running.
    bool anyStarted = false;
    for (Session const& s : sessions) {
        anyStarted = anyStarted || (s.started && s.link != nullptr);
    }
    if (anyStarted && !streamTimer->isActive()) {
        // The clock starts fresh whenever the timer starts from stopped.
        streamClock.start();
        ticksSent = 0;
        // Ticks twice per period; each sends what is due by the clock.
        streamTimer->start(qMax(1, 500 / rateHz));
    } else if (!anyStarted && streamTimer->isActive()) {
        streamTimer->stop();
    }
}

void RtdeService::setStreamStalled(bool stalled)
{
    inServiceThread([this, stalled] {
        streamStalled = stalled;
        // Restarting the clock means the time spent stalled is not sent as a backlog when the
        // stall ends.
        streamClock.restart();
        ticksSent = 0;
    });
}

void RtdeService::onStreamTick()
{
    if (streamStalled) {
        return;
    }
    // Packages due since the clock started, for example 100 ms at 125 Hz gives 12.
    qint64 const due = streamClock.nsecsElapsed() * rateHz / 1000000000;
    // After a 1 s stall at 125 Hz, due is 125 and ticksSent is 0, so ticksSent becomes 121 and
    // only 4 packages go out.
    if (due - ticksSent > kMaxCatchUp) {
        ticksSent = due - kMaxCatchUp;
    }
    QByteArray junk;
    // The junk goes before each data package, for every session and every tick.
    if (faults.unknownTypeBeforeData) {
        // Size 5, type 'B', two zero bytes: the zeros end any header that a
        // reader hunting through these bytes could see.
        junk += QByteArray::fromHex("0005420000");
    }
    // When both faults are set, this junk follows the unknown-type junk, and both come before the
    // data.
    if (faults.impossibleSizeBeforeData) {
        junk += QByteArray::fromHex("0001530000");
    }
    // Each due tick sends one package to each started, connected session that has outputs.
    for (; ticksSent < due; ++ticksSent) {
        for (Session& s : sessions) {
            if (!s.started || s.link == nullptr || s.outputs.empty()) {
                continue;
            }
            writePieces(s.link, junk + dataPackage(s), faults.splitDataAt, faults.splitDataGapMs);
            ++s.dataSent;
        }
    }
}

} // namespace controllersim
