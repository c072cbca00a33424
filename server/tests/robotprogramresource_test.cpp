#include "moviraserver.h"
#include "robotprogramresource.h"

#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <initializer_list>

namespace {

QString programText()
{
    return QString::fromUtf8(RobotProgramResource::mainRobotProgramText());
}

QString speedProgramText()
{
    return QString::fromUtf8(
        RobotProgramResource::programText(RobotProgramResource::__speedRobotProgram));
}

// The lines a controller runs: trimmed, without blank and comment lines
// (a line still marked with a generation is a comment).
QStringList activeLines(QString const& text)
{
    QStringList lines;
    for (QString const& raw : text.split(QLatin1Char('\n'))) {
        QString const line = raw.trimmed();
        if (!line.isEmpty() && !line.startsWith(QLatin1Char('#'))) {
            lines << line;
        }
    }
    return lines;
}

// One function `name`, defined with def ... end, every block closed and
// nothing after the function's end.
void expectOneFunctionWithClosedBlocks(QStringList const& lines, QString const& name)
{
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines.first(), QStringLiteral("def %1():").arg(name));
    EXPECT_EQ(lines.last(), QStringLiteral("end"));

    QRegularExpression const opener(QStringLiteral("^(def|thread|if|while)\\b.*:$"));
    int depth = 0;
    for (int i = 0; i < lines.size(); ++i) {
        if (opener.match(lines[i]).hasMatch()) {
            ++depth;
        } else if (lines[i] == QLatin1String("end")) {
            --depth;
            ASSERT_GE(depth, 0) << "line " << i << ": " << lines[i].toStdString();
            if (depth == 0) {
                EXPECT_EQ(i, lines.size() - 1) << "text after the program's end";
            }
        }
    }
    EXPECT_EQ(depth, 0);
}

// What both programs share: the threads, the link's messages and the
// watchdog.
char const* const kSharedPieces[] = {
    "thread communicationThread():",
    "thread watchdogThread():",
    "communicationThreadHandle = run communicationThread()",
    "watchdogThreadHandle = run watchdogThread()",
    "textmsg(\"unable to connect to socket 63354\")",
    "textmsg(\"Server response counter does not match the counter that was sent\")",
    "textmsg(\"watchdog timeout\")",
    "textmsg(\"bad data received from server\")",
    "while watchdogTimer < 0.3 and isDataFromServerGood:",
    "tSleepWatchdog = 0.1",
    "tSleepCom = controlTimeStepSec / 5.0",
    "kill communicationThreadHandle",
    "kill watchdogThreadHandle",
};

template <typename Pieces>
void expectContainsAll(QString const& text, Pieces const& pieces)
{
    for (char const* piece : pieces) {
        EXPECT_TRUE(text.contains(QLatin1String(piece))) << piece;
    }
}

} // namespace

TEST(RobotProgramResource, HoldsEveryPlaceholder)
{
    QString const text = programText();
    ASSERT_FALSE(text.isEmpty()) << RobotProgramResource::__mainRobotProgram;
    for (char const* placeholder : RobotProgramResource::__placeholders) {
        EXPECT_TRUE(text.contains(QLatin1String(placeholder))) << placeholder;
    }
    // Each one where the program reads it.
    for (char const* line : {"controlTimeStepSec = CONTROL_TIME_STEP_SEC",
                             "serverDataMultiplier = SERVER_DATA_MULTIPLIER",
                             "dataSizeFromServer = DATA_SIZE_TO_URSCRIPT",
                             "dataSizeToServer = DATA_SIZE_FROM_URSCRIPT",
                             "socket_open(\"XX.XX.XX.XX\", 63354, \"server\")"}) {
        EXPECT_TRUE(text.contains(QLatin1String(line))) << line;
    }
}

// Filled the way the server fills it, no placeholder is left, and the text
// has no lines that depend on the robot's generation.
TEST(RobotProgramResource, FilledTextKeepsNoPlaceholder)
{
    QString filled = programText();
    QStringList const values = {QStringLiteral("0.008"), QStringLiteral("1e+06"),
                                QStringLiteral("8"), QStringLiteral("7"),
                                QStringLiteral("192.168.1.20")};
    int index = 0;
    for (char const* placeholder : RobotProgramResource::__placeholders) {
        filled.replace(QLatin1String(placeholder), values[index++]);
    }
    for (char const* placeholder : RobotProgramResource::__placeholders) {
        EXPECT_FALSE(filled.contains(QLatin1String(placeholder))) << placeholder;
    }
    for (char const* marker : {"#G1", "#G2", "#G3", "#G5", "#Invalid"}) {
        EXPECT_FALSE(filled.contains(QLatin1String(marker))) << marker;
    }
    EXPECT_TRUE(
        filled.contains(QStringLiteral("socket_open(\"192.168.1.20\", 63354, \"server\")")));
    EXPECT_TRUE(filled.contains(QStringLiteral("controlTimeStepSec = 0.008\n")));
}

// One function, defined with def ... end; every block closed.
TEST(RobotProgramResource, OneFunctionWithClosedBlocks)
{
    expectOneFunctionWithClosedBlocks(activeLines(programText()),
                                      QStringLiteral("veltra_position"));
}

// The program's own messages, as the operator and the stand-in see them.
TEST(RobotProgramResource, MessagesAndChecks)
{
    QString const text = programText();
    expectContainsAll(text, kSharedPieces);
    expectContainsAll(text,
                      std::initializer_list<char const*>{
                          "textmsg(\"Server response includes invalid servojGain value of \", "
                          "dataFromServer[8])",
                          "textmsg(\"previous target position: \", jointPositionsFromServer)",
                          "textmsg(\"next target position: \", nextJointPositions)",
                          "textmsg(\"max joint target displacement: \", step)",
                          "\"Joint Displacement Error\"",
                          "dataFromServer[8] > 99 and dataFromServer[8] < 501",
                          "if step > 0.2:", "servojLookahead = 0.05", "servojGain = 100"});
    // The counter check comes before the gain check, which comes before the
    // step check.
    int const counterCheck = text.indexOf(QLatin1String("dataFromServer[1] != streamCounter"));
    int const gainCheck = text.indexOf(QLatin1String("dataFromServer[8] > 99"));
    int const stepCheck = text.indexOf(QLatin1String("if step > 0.2:"));
    EXPECT_GE(counterCheck, 0);
    EXPECT_LT(counterCheck, gainCheck);
    EXPECT_LT(gainCheck, stepCheck);
}

// The speed-streaming program stored beside it (never sent): period 1/60 s,
// seven integers each way, and only SERVER_DATA_MULTIPLIER and the address
// to fill; its period and sizes are its own.
TEST(SpeedRobotProgramResource, OwnPeriodAndSizesTwoPlaceholders)
{
    QString const text = speedProgramText();
    ASSERT_FALSE(text.isEmpty()) << RobotProgramResource::__speedRobotProgram;
    for (char const* line :
         {"controlTimeStepSec = 1.0 / 60.0", "serverDataMultiplier = SERVER_DATA_MULTIPLIER",
          "dataSizeFromServer = 7", "dataSizeToServer = 7",
          "socket_open(\"XX.XX.XX.XX\", 63354, \"server\")"}) {
        EXPECT_TRUE(text.contains(QLatin1String(line))) << line;
    }
    for (char const* placeholder :
         {"CONTROL_TIME_STEP_SEC", "DATA_SIZE_TO_URSCRIPT", "DATA_SIZE_FROM_URSCRIPT"}) {
        EXPECT_FALSE(text.contains(QLatin1String(placeholder))) << placeholder;
    }
    EXPECT_FALSE(text.contains(QLatin1String("servoj")));
}

// Filled by the server for each generation: the generation's acceleration
// line and (G3) the force_mode pair become program lines, the other
// generation's stay comments; either way one closed function.
TEST(SpeedRobotProgramResource, GenerationLinesAsTheServerFillsThem)
{
    struct Case
    {
        UR::RobotSubType generation;
        char const* acceleration;
        bool forceMode;
    };
    for (Case const c : {Case{UR::RobotSubType::G3, "speedlAcceleration = 10.0", true},
                         Case{UR::RobotSubType::G5, "speedlAcceleration = 1.5", false}}) {
        SCOPED_TRACE(int(c.generation));
        QString const filled =
            MoviraServer::fillRobotProgram(speedProgramText(), "192.168.1.20", c.generation);
        QStringList const lines = activeLines(filled);
        expectOneFunctionWithClosedBlocks(lines, QStringLiteral("veltra_speed"));
        int accelerations = 0;
        for (QString const& line : lines) {
            accelerations += line.startsWith(QLatin1String("speedlAcceleration =")) ? 1 : 0;
        }
        EXPECT_EQ(accelerations, 1);
        EXPECT_TRUE(lines.contains(QLatin1String(c.acceleration)));
        EXPECT_TRUE(lines.contains(QStringLiteral("speedlRotationAcceleration = 10.0")));
        EXPECT_TRUE(lines.contains(QStringLiteral("serverDataMultiplier = 1e+06")));
        EXPECT_TRUE(
            filled.contains(QStringLiteral("socket_open(\"192.168.1.20\", 63354, \"server\")")));

        // The loop runs inside the force_mode pair on G3 only.
        int forceModeOn = -1;
        int loop = -1;
        int forceModeOff = -1;
        for (int i = 0; i < lines.size(); ++i) {
            if (lines[i].startsWith(QLatin1String("force_mode("))) {
                forceModeOn = i;
            } else if (lines[i].startsWith(QLatin1String("while watchdogTimer < 0.3"))) {
                loop = i;
            } else if (lines[i] == QLatin1String("end_force_mode()")) {
                forceModeOff = i;
            }
        }
        ASSERT_GE(loop, 0);
        EXPECT_EQ(forceModeOn >= 0, c.forceMode);
        EXPECT_EQ(forceModeOff >= 0, c.forceMode);
        if (c.forceMode) {
            EXPECT_LT(forceModeOn, loop);
            EXPECT_GT(forceModeOff, loop);
            // Nothing but the loop between them.
            EXPECT_EQ(lines[forceModeOff - 1], QStringLiteral("end"));
            EXPECT_EQ(forceModeOn + 1, loop);
        }
    }
}

// The position program's threads, counter check, watchdog and closing
// messages; the speed bound before the answer is taken; the speed turned
// into the base frame with the actual TCP orientation and followed with
// speedl once per period.
TEST(SpeedRobotProgramResource, MessagesChecksAndMotion)
{
    QString const text = speedProgramText();
    expectContainsAll(text, kSharedPieces);
    expectContainsAll(
        text, std::initializer_list<char const*>{
                  "if speedlCounter > streamCounter:",
                  "socket_read_binary_integer(dataSizeFromServer, \"server\")",
                  "if dataFromServer[0] == 7 and isDataFromServerGood:",
                  "nextTcpSpeed = mult(serverDataMultiplierInverse, vector6)",
                  "if not (normInf(nextTcpSpeed) < 3.0):", "tcpPose = get_actual_tcp_pose()",
                  "orientation = p[0, 0, 0, tcpPose[3], tcpPose[4], tcpPose[5]]",
                  "speedl(toolSpeedInBase(tcpSpeedFromServer), speedlAcceleration, "
                  "controlTimeStepSec, speedlRotationAcceleration)",
                  "speedlCounter = speedlCounter + 1"});
    // Counter check, then the bound, then the answer taken and the
    // watchdog reset; after the loop the threads end before the messages.
    int const counterCheck = text.indexOf(QLatin1String("dataFromServer[1] != streamCounter"));
    int const bound = text.indexOf(QLatin1String("normInf(nextTcpSpeed) < 3.0"));
    int const taken = text.indexOf(QLatin1String("tcpSpeedFromServer = nextTcpSpeed"));
    int const watchdogReset = text.indexOf(QLatin1String("watchdogTimer = 0.0\n"), taken);
    EXPECT_GE(counterCheck, 0);
    EXPECT_LT(counterCheck, bound);
    EXPECT_LT(bound, taken);
    EXPECT_LT(taken, watchdogReset);
    int const loop = text.indexOf(QLatin1String("while watchdogTimer < 0.3"));
    EXPECT_LT(loop, text.indexOf(QLatin1String("kill communicationThreadHandle")));
    EXPECT_LT(text.indexOf(QLatin1String("kill watchdogThreadHandle")),
              text.indexOf(QLatin1String("textmsg(\"watchdog timeout\")")));
}
