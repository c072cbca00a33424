#include "robotprogramresource.h"

#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

namespace {

QString programText()
{
    return QString::fromUtf8(RobotProgramResource::mainRobotProgramText());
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
    QStringList lines;
    for (QString const& raw : programText().split(QLatin1Char('\n'))) {
        QString const line = raw.trimmed();
        if (!line.isEmpty() && !line.startsWith(QLatin1Char('#'))) {
            lines << line;
        }
    }
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines.first(), QStringLiteral("def veltra_position():"));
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

// The program's own messages, as the operator and the stand-in see them.
TEST(RobotProgramResource, MessagesAndChecks)
{
    QString const text = programText();
    for (char const* piece :
         {"textmsg(\"unable to connect to socket 63354\")",
          "textmsg(\"Server response counter does not match the counter that was sent\")",
          "textmsg(\"Server response includes invalid servojGain value of \", dataFromServer[8])",
          "textmsg(\"previous target position: \", jointPositionsFromServer)",
          "textmsg(\"next target position: \", nextJointPositions)",
          "textmsg(\"max joint target displacement: \", step)", "\"Joint Displacement Error\"",
          "textmsg(\"watchdog timeout\")", "textmsg(\"bad data received from server\")",
          "dataFromServer[8] > 99 and dataFromServer[8] < 501", "if step > 0.2:",
          "while watchdogTimer < 0.3 and isDataFromServerGood:", "tSleepWatchdog = 0.1",
          "tSleepCom = controlTimeStepSec / 5.0", "servojLookahead = 0.05", "servojGain = 100"}) {
        EXPECT_TRUE(text.contains(QLatin1String(piece))) << piece;
    }
    // The counter check comes before the gain check, which comes before the
    // step check.
    int const counterCheck = text.indexOf(QLatin1String("dataFromServer[1] != streamCounter"));
    int const gainCheck = text.indexOf(QLatin1String("dataFromServer[8] > 99"));
    int const stepCheck = text.indexOf(QLatin1String("if step > 0.2:"));
    EXPECT_GE(counterCheck, 0);
    EXPECT_LT(counterCheck, gainCheck);
    EXPECT_LT(gainCheck, stepCheck);
}
