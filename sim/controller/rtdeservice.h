#pragma once

#include "service.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QVariant>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QTimer;

namespace controllersim {

// One input data package as the RTDE stand-in received it.
struct RtdeInputPackage
{
    int recipeId = 0;
    // Decoded by the session's input recipe: the id was the recipe's and the
    // size matched. Otherwise `values` is empty and only `raw` is kept.
    bool decoded = false;
    // Variable name and value, in recipe order: numbers as double, qint64
    // or quint64, BOOL as bool, vectors as QVariantList.
    std::vector<std::pair<std::string, QVariant>> values;
    QByteArray raw; // the payload as it came
};

// One text message as the RTDE stand-in received it.
struct RtdeTextMessage
{
    std::string message;
    std::string source;
    int level = -1;
    bool wellFormed = false; // the lengths fitted the payload exactly
};

// Faults of the RTDE stand-in's stream and answers. They keep the stream a
// valid one: a package split in two is never interleaved with another (use
// these rather than the service's ReplyTiming, whose split pieces a streamed
// package could come between).
struct RtdeFaults
{
    // Every answer goes out this much later, whole; data packages streamed
    // meanwhile go ahead of it.
    int answerDelayMs = 0;
    // Above 0: every answer goes out in two pieces, the first
    // `splitAnswersAt` bytes and, `splitAnswersGapMs` later, the rest.
    int splitAnswersAt = 0;
    int splitAnswersGapMs = 0;
    // Data packages of the session's output recipe written just before each
    // answer, in the same write; none while the session has no recipe.
    int dataAheadOfAnswers = 0;
    // Above 0: every streamed data package goes out in two pieces, the first
    // `splitDataAt` bytes and, `splitDataGapMs` later, the rest.
    int splitDataAt = 0;
    int splitDataGapMs = 0;
    // A package of an unknown type ('B', 66) before every streamed package.
    bool unknownTypeBeforeData = false;
    // A start-answer header declaring 1 byte, which no package can be,
    // before every streamed package.
    bool impossibleSizeBeforeData = false;
};

// The controller's RTDE interface (TCP 30004), protocol version 1, with
// several sessions at once.
//
// Per session: protocol version negotiation ('V', versions in
// acceptedVersions, answered 1 or 0), the controller version ('v'), an
// output setup ('O', names joined by ",", answered with the type names,
// "NOT_FOUND" for unknown names; a setup with an unknown name leaves no
// recipe), an input setup ('I', answered with a recipe id and the type
// names, "NOT_FOUND" for unknown names and "IN_USE" for inputs that another
// session, or the controller itself, holds; any of those gives recipe id 0
// and changes nothing, otherwise the new recipe replaces the session's
// earlier one and holds its inputs), start ('S', 1 when the session has an
// output or an input recipe) and pause ('P', 1). Started sessions with an
// output recipe get a data package of the recipe at the stream rate (125 Hz,
// or 500 Hz on request) carrying the values the test set. Input data packages
// and text messages are recorded per session, decoded by this stand-in's
// own code. Sessions are numbered from 1 in the order they connect; their
// records stay after they end, and a session that ends gives up its inputs.
//
// Wire form, as the client's: uint16 size (header included), uint8 type,
// payload; integers big-endian, doubles IEEE 754 big-endian. Requests whose
// size field is below 3 end the link.
class RtdeService : public Service
{
    Q_OBJECT

public:
    static constexpr quint16 defaultPort = 30004;

    explicit RtdeService(QHostAddress address, quint16 port = defaultPort);
    ~RtdeService() override;

    // The output value streamed for a variable: a number (or bool) for a
    // scalar type, a QVariantList for a vector type. Unset values are zero;
    // "timestamp" counts the stream's seconds unless set.
    void setOutput(std::string const& name, QVariant const& value);
    // Declares an output variable with its type string (an unknown one too,
    // "FLOAT" for example); an empty type removes it, so it is NOT_FOUND.
    void setOutputType(std::string const& name, std::string const& type);
    void setInputType(std::string const& name, std::string const& type);
    // Marks an input as written by the controller itself: IN_USE for every
    // session.
    void setInputHeldByController(std::string const& name, bool held);

    void setAcceptedVersions(std::set<int> versions);
    void setControllerVersion(quint32 major, quint32 minor, quint32 patch, quint32 build);
    // Packages per second of the stream: 125, or 500 as newer controllers.
    void setStreamRate(int hz);
    // Stalls the data stream of every session (the sessions stay open);
    // false resumes it from then on, without catching up.
    void setStreamStalled(bool stalled);
    void setFaults(RtdeFaults faults);
    // Replaces the answer to a request type ('V', 'v', 'O', 'I', 'S', 'P')
    // by this payload, framed as usual; the request then changes nothing.
    void setAnswerPayload(char requestType, QByteArray const& payload);
    // No answer at all to a request type; the request changes nothing.
    void setNoAnswer(char requestType);
    void clearAnswers();

    int sessionCount() const;
    bool sessionOpen(int session) const;
    bool sessionStarted(int session) const;
    int negotiatedVersion(int session) const; // 0 until a version was accepted
    std::vector<std::string> outputRecipe(int session) const;
    std::vector<std::string> inputRecipe(int session) const;
    int dataPackagesSent(int session) const;
    std::vector<RtdeInputPackage> inputPackages(int session) const;
    std::vector<RtdeTextMessage> textMessages(int session) const;
    // Type bytes of every request received, in order, of one session.
    std::vector<char> requestTypes(int session) const;

protected:
    void clientConnected(QTcpSocket* client) override;
    void clientData(QTcpSocket* client, QByteArray& pending) override;

private:
    struct Variable
    {
        std::string name;
        std::string type;
    };
    struct Session
    {
        QTcpSocket* link = nullptr; // null once it ended
        int version = 0;
        bool started = false;
        std::vector<Variable> outputs;
        int inputRecipeId = 0;
        std::vector<Variable> inputs;
        int lastRecipeId = 0;
        int dataSent = 0;
        std::vector<RtdeInputPackage> inputPackages;
        std::vector<RtdeTextMessage> messages;
        std::vector<char> requests;
    };

    Session* sessionOf(QTcpSocket* client);
    void sessionEnded(QTcpSocket* client);
    void handle(QTcpSocket* client, Session& session, char type, QByteArray const& payload);
    QByteArray answer(Session& session, char type, QByteArray const& payload);
    QByteArray outputSetup(Session& session, QByteArray const& payload);
    QByteArray inputSetup(Session& session, int index, QByteArray const& payload);
    // Reads one session's record in the service's thread; `fallback` for a
    // session number that does not exist.
    template <typename R, typename F>
    R readSession(int session, R fallback, F get) const;
    void recordInput(Session& session, QByteArray const& payload);
    void recordMessage(Session& session, QByteArray const& payload);
    QByteArray dataPackage(Session const& session) const;
    // Writes the bytes, in two pieces `gapMs` apart when 0 < splitAt < size.
    // The service's thread waits in the gap, so nothing else is written
    // between the pieces.
    static void writePieces(QTcpSocket* link, QByteArray const& bytes, int splitAt, int gapMs);
    void updateStream();
    void onStreamTick();

    std::map<std::string, std::string> outputTypes;
    std::map<std::string, std::string> inputTypes;
    std::map<std::string, QVariant> outputValues;
    std::set<std::string> heldByController;
    std::set<int> versions{1};
    quint32 controllerVersion[4] = {3, 15, 7, 106331};
    int rateHz = 125;
    bool streamStalled = false;
    RtdeFaults faults;
    std::map<char, QByteArray> replacedAnswers;
    std::set<char> silentAnswers;

    std::vector<Session> sessions;
    std::map<QTcpSocket*, int> sessionIndex;

    QTimer* streamTimer = nullptr;
    QElapsedTimer streamClock;
    qint64 ticksSent = 0;
};

} // namespace controllersim
