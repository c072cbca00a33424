/*
 * Tests UR::SafetyParameters: the built-in defaults each robot model loads, and fromString, which
 * reads a host safety text over those defaults one mode label at a time. Spaces and newlines are
 * stripped, and each entry is matched by an EntryExpression whose ECMAScript form the last tests
 * check. Numbers are taken as the longest leading part that forms one, whatever the process
 * locale. A mode with an entry that does not parse, or with impossible numbers, keeps its values
 * and logs one line. edited derives each bad text from hostFile() by one replacement, and the
 * fixture counts log lines per mode label.
 */
#include "logcapture.h"
#include "safetylimitsinterpretor.h"
#include "safetyparameters.h"
#include "safetytestfiles.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <cmath>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace safetytest;

// Replaces the one occurrence of `from` after `after` (a section label).
std::string edited(std::string text, std::string const& after, std::string const& from,
                   std::string const& to)
{
    std::size_t const start = text.find(after);
    // Searching from start puts the replacement at the first match after the label, which may
    // already lie in the next section if this one lacks from; with start at npos this search gives
    // npos too.
    std::size_t const at = text.find(from, start);
    if (start == std::string::npos || at == std::string::npos) {
        ADD_FAILURE() << "no " << from << " after " << after;
        return text;
    }
    return text.replace(at, from.size(), to);
}

std::string const normalLabel = "[NormalModeSafetyLimits]";
std::string const reducedLabel = "[ReducedModeSafetyLimits]";

class SafetyParametersTest : public ::testing::Test
{
protected:
    // The log lines that name a mode's label.
    int linesNaming(std::string const& label) const
    {
        int n = 0;
        // A line counts once however often it names the label, since each failing mode is expected
        // to log exactly one line.
        for (QString const& line : infoLines()) {
            n += line.contains(QString::fromStdString(label)) ? 1 : 0;
        }
        return n;
    }

    // The information lines written since the test began (or since log.clear()).
    QStringList infoLines() const
    {
        auto const lines = log.infoLines();
        return QStringList(lines.begin(), lines.end());
    }

    // Captures information log lines; loops call log.clear() per case so each count starts from
    // zero.
    testlog::LogCapture log;
};

// ---------------------------------------------------------------------------
// Built-in defaults

TEST_F(SafetyParametersTest, EachModelsDefaultsForBothModes)
{
    struct Case
    {
        UR::RobotType type;
        UR::SafetyLimits const* expected;
    };
    // UR16 has no defaults of its own here and must load the UR10 values.
    Case const cases[] = {{UR::RobotType::UR5, &ur5Defaults},
                          {UR::RobotType::UR10, &ur10Defaults},
                          {UR::RobotType::UR3, &ur3Defaults},
                          {UR::RobotType::UR16, &ur10Defaults}};
    for (Case const& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        UR::SafetyParameters const p(c.type);
        EXPECT_EQ(p.normalModeSafetyLimits, *c.expected);
        EXPECT_EQ(p.reducedModeSafetyLimits, *c.expected);
        // Element by element as well, so that a failure shows the values.
        for (unsigned int i = 0; i < 6; ++i) {
            EXPECT_EQ(p.normalModeSafetyLimits.maxJointSpeed[i], c.expected->maxJointSpeed[i]);
            EXPECT_EQ(p.reducedModeSafetyLimits.minJointRevolutions[i],
                      c.expected->minJointRevolutions[i]);
        }
    }
    // Loading built-in defaults must not log anything.
    EXPECT_TRUE(infoLines().isEmpty()) << infoLines().join("\n").toStdString();
}

TEST_F(SafetyParametersTest, InterpretedDefaultJointLimits)
{
    // These equal what the interpretor gives for −2 turns plus 6.2308254 and 1 turn plus
    // 0.05235988.
    double const low = -6.335545214359173;
    double const high = 6.335545187179586;
    for (UR::RobotType type :
         {UR::RobotType::UR5, UR::RobotType::UR10, UR::RobotType::UR16, UR::RobotType::UR3}) {
        SCOPED_TRACE(static_cast<int>(type));
        UR::SafetyParameters const p(type);
        for (UR::SafetyLimits const* mode :
             {&p.normalModeSafetyLimits, &p.reducedModeSafetyLimits}) {
            UR::SafetyLimitsInterpretor const in(*mode);
            // UR3 joint 6 is the exception: its turns span INT_MIN to INT_MAX, so its limits are
            // those counts times 2π.
            unsigned int const limited = type == UR::RobotType::UR3 ? 5 : 6;
            for (unsigned int i = 0; i < limited; ++i) {
                EXPECT_EQ(in.jointMinimalLimits[i], low);
                EXPECT_EQ(in.jointMaximalLimits[i], high);
            }
            if (type == UR::RobotType::UR3) {
                EXPECT_EQ(in.jointMinimalLimits[5], -2147483648.0 * 6.283185307179586);
                EXPECT_EQ(in.jointMaximalLimits[5], 2147483647.0 * 6.283185307179586);
            }
        }
    }
}

TEST_F(SafetyParametersTest, TypeWithoutDefaultFileLeavesZero)
{
    UR::SafetyLimits const zero;
    // Codes that name no model with a defaults file leave both modes equal to a
    // default-constructed SafetyLimits, all zero.
    for (int code : {0, 5, -1, 100}) {
        UR::SafetyParameters const p(static_cast<UR::RobotType>(code));
        EXPECT_EQ(p.normalModeSafetyLimits, zero) << code;
        EXPECT_EQ(p.reducedModeSafetyLimits, zero) << code;
    }
    // A host file then supplies the limits.
    UR::SafetyParameters p(UR::RobotType::Invalid);
    // A host text fills both modes from zero without needing a model's defaults.
    p.fromString(hostFile());
    EXPECT_EQ(p.normalModeSafetyLimits, hostNormal);
    EXPECT_EQ(p.reducedModeSafetyLimits, hostReduced);
}

TEST_F(SafetyParametersTest, ResourcesStayRegistered)
{
    // Registering twice must not lose the UR10 defaults loaded afterwards.
    UR::initMyResource();
    UR::initMyResource();
    UR::SafetyParameters const p(UR::RobotType::UR10);
    EXPECT_EQ(p.normalModeSafetyLimits, ur10Defaults);
}

// ---------------------------------------------------------------------------
// A host text over the defaults

TEST_F(SafetyParametersTest, WellFormedTextOverridesBothModes)
{
    UR::SafetyParameters p(UR::RobotType::UR5);
    p.fromString(hostFile());
    EXPECT_EQ(p.normalModeSafetyLimits, hostNormal);
    EXPECT_EQ(p.reducedModeSafetyLimits, hostReduced);
    EXPECT_TRUE(infoLines().isEmpty()) << infoLines().join("\n").toStdString();

    // An empty text changes nothing; parsing again gives the same.
    p.fromString("");
    p.fromString(hostFile());
    EXPECT_EQ(p.normalModeSafetyLimits, hostNormal);
    EXPECT_EQ(p.reducedModeSafetyLimits, hostReduced);
}

// Each case spoils the text; a mode whose five entries do not all parse keeps
// the defaults and gets one log line, the other mode takes the host values.
TEST_F(SafetyParametersTest, ModeThatDoesNotParseKeepsItsValues)
{
    std::string const good = hostFile();
    struct Case
    {
        char const* what;
        std::string text;
        bool normalFromHost;
        bool reducedFromHost;
    };
    // Why each case fails: ECMAScript '.' does not match a carriage return, and tabs are not
    // stripped, so either defeats the whole-stretch match. A wrong count, a comma decimal or an
    // empty group breaks the six comma-separated groups. A lone sign, point, e or "+-" has no
    // leading number. 1e999 and integers beyond 32 bits do not convert, and ".5" has no leading
    // integer.
    std::vector<Case> const cases = {
        {"Windows line ends", hostFile("\r\n"), false, false},
        {"a carriage return in one section only",
         edited(good, reducedLabel, "maxTcpSpeed = 0.75", "maxTcpSpeed = 0.75\r"), true, false},
        {"tabs around =", edited(good, normalLabel, "maxJointSpeed = ", "maxJointSpeed\t=\t"),
         false, true},
        {"tab inside the vector", edited(good, reducedLabel, "[5.9, 5.9,", "[5.9,\t5.9,"), true,
         false},
        {"missing entry", edited(good, reducedLabel, "minJointRevolutions", "#inJointRevolutions"),
         true, false},
        {"five numbers",
         edited(good, normalLabel, "[1.1, 1.2, 1.3, 1.4, 1.5, 1.6]", "[1.1, 1.2, 1.3, 1.4, 1.5]"),
         false, true},
        {"seven numbers",
         edited(good, reducedLabel, "[2, 2, 2, 2, 2, +2]", "[2, 2, 2, 2, 2, 2, 2]"), true, false},
        {"a letter other than e", edited(good, normalLabel, "[6.1, 6.1,", "[6.1, 6x1,"), false,
         true},
        {"comma decimal", edited(good, normalLabel, "[0.15, ", "[0,15, "), false, true},
        {"a lone sign", edited(good, reducedLabel, "[-3, -3,", "[-, -3,"), true, false},
        {"a lone point", edited(good, normalLabel, "[1.1, 1.2,", "[., 1.2,"), false, true},
        {"a lone exponent letter", edited(good, normalLabel, "1.4, 1.5", "e, 1.5"), false, true},
        {"plus then minus", edited(good, normalLabel, "1.4, 1.5", "+-1.4, 1.5"), false, true},
        {"double overflow", edited(good, normalLabel, "1.4, 1.5", "1e999, 1.5"), false, true},
        {"integer above 32 bits", edited(good, normalLabel, "[0, 0, 0", "[2147483648, 0, 0"), false,
         true},
        {"integer below 32 bits", edited(good, reducedLabel, "[-3, -3,", "[-2147483649, -3,"), true,
         false},
        {"revolutions without digits", edited(good, reducedLabel, "[2, 2,", "[.5, 2,"), true,
         false},
        {"empty group", edited(good, normalLabel, "[0, 0, 0", "[0, , 0"), false, true},
        {"no closing bracket", edited(good, reducedLabel, "0.35, 0.35]", "0.35, 0.35"), true,
         false},
        {"both modes broken",
         edited(edited(good, normalLabel, "maxJointPosition", "maxJointPositio"), reducedLabel,
                "maxJointSpeed", "maxJointSped"),
         false, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing per case makes the line counts below belong to this case alone.
        log.clear();
        UR::SafetyParameters p(UR::RobotType::UR5);
        p.fromString(c.text);
        // Fresh UR5 parameters per case mean a failing mode is compared against the UR5 defaults.
        EXPECT_EQ(p.normalModeSafetyLimits, c.normalFromHost ? hostNormal : ur5Defaults);
        EXPECT_EQ(p.reducedModeSafetyLimits, c.reducedFromHost ? hostReduced : ur5Defaults);
        // One line per failing mode however many of its entries are bad, and none for a mode that
        // parsed.
        EXPECT_EQ(linesNaming(normalLabel), c.normalFromHost ? 0 : 1);
        EXPECT_EQ(linesNaming(reducedLabel), c.reducedFromHost ? 0 : 1);
        EXPECT_EQ(infoLines().size(), (c.normalFromHost ? 0 : 1) + (c.reducedFromHost ? 0 : 1))
            << infoLines().join("\n").toStdString();
    }
}

TEST_F(SafetyParametersTest, LogLineNamesModeAndEntry)
{
    UR::SafetyParameters p(UR::RobotType::UR3);
    // The misspelled key leaves the normal stretch with no maxJointPosition entry, and the line
    // names the entry by its full key.
    p.fromString(edited(hostFile(), normalLabel, "maxJointPosition", "maxJointPositio"));
    ASSERT_EQ(infoLines().size(), 1);
    EXPECT_EQ(infoLines()[0].toStdString(),
              "Safety limits \"[NormalModeSafetyLimits]\" not read, they stay as they were: entry "
              "\"maxJointPosition\" missing or malformed");
    EXPECT_EQ(p.normalModeSafetyLimits, ur3Defaults);
}

// Numbers that parse but that no controller can mean leave their mode as
// it was, with a line that says why; the other mode is read as usual.
TEST_F(SafetyParametersTest, ImpossibleNumbersKeepTheModesValues)
{
    std::string const good = hostFile();
    struct Case
    {
        char const* what;
        std::string text;
        std::string const* label; // the mode that keeps its defaults
        char const* reason;
    };
    // Joints are numbered from 1 in the messages, so index 2 is joint 3. Worked: changing joint
    // 2's −1 turn to 1 gives a minimum of 1·2π + 6.1 = 12.383…, above its maximum. In the reduced
    // case, joint 5 has 2 turns at both ends, and 2·2π + 5.9 = 18.466… becomes its minimum.
    std::vector<Case> const cases = {
        {"a maximum speed of 0", edited(good, normalLabel, "[1.1, 1.2, 1.3,", "[1.1, 1.2, 0.0,"),
         &normalLabel, "maxJointSpeed of joint 3 is 0, not above 0"},
        {"a negative maximum speed", edited(good, reducedLabel, "1E-3, +2.5]", "1E-3, -2.5]"),
         &reducedLabel, "maxJointSpeed of joint 6 is -2.5, not above 0"},
        {"more minimal than maximal turns",
         edited(good, normalLabel, "minJointRevolutions = [-1, -1,",
                "minJointRevolutions = [-1, 1,"),
         &normalLabel, "the minimal limit of joint 2, 12.38318530717958"},
        {"equal turns, minimal angle above maximal",
         edited(good, reducedLabel, "[-3, -3, -3, -3, -3, -3]", "[-3, -3, -3, -3, 2, -3]"),
         &reducedLabel, "the minimal limit of joint 5, 18.46637061435917"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        UR::SafetyParameters p(UR::RobotType::UR5);
        p.fromString(c.text);
        // The label pointer tells which mode was spoiled; the other mode must still take the host
        // values.
        bool const normalKept = c.label == &normalLabel;
        EXPECT_EQ(p.normalModeSafetyLimits, normalKept ? ur5Defaults : hostNormal);
        EXPECT_EQ(p.reducedModeSafetyLimits, normalKept ? hostReduced : ur5Defaults);
        ASSERT_EQ(infoLines().size(), 1);
        // The line names the mode and says why (the numbers in full).
        EXPECT_TRUE(infoLines()[0].startsWith(QString::fromStdString(
            "Safety limits " + *c.label + " not read, they stay as they were: " + c.reason)))
            << infoLines()[0].toStdString();
    }
    // The limits of a joint may meet: a range of one angle is possible.
    UR::SafetyParameters p(UR::RobotType::UR5);
    log.clear();
    // Joint 1 gets 0 minimal turns and an angle of 0.15, so its minimum meets its maximum; equal
    // limits are accepted without a line.
    p.fromString(edited(edited(good, normalLabel, "[6.1, 6.1, 6.1,", "[0.15, 6.1, 6.1,"),
                        normalLabel, "minJointRevolutions = [-1,", "minJointRevolutions = [0,"));
    EXPECT_TRUE(infoLines().isEmpty()) << infoLines().join("\n").toStdString();
    EXPECT_EQ(p.normalModeSafetyLimits.minJointPosition[0], 0.15);
}

// A read cut short anywhere (a time-out) gives each mode either its host
// values or the values it had, never zeros or a mix.
TEST_F(SafetyParametersTest, TruncatedTextAtEveryLength)
{
    std::string const full = hostFile();
    // Where each mode's last entry is complete.
    std::size_t const normalComplete =
        full.find("]", full.find("maxJointRevolutions", full.find(normalLabel))) + 1;
    std::size_t const reducedComplete =
        full.find("]", full.find("maxJointRevolutions", full.find(reducedLabel))) + 1;
    // Every prefix from empty to whole is read into fresh UR10 parameters. Each mode must be
    // either its defaults or its host values, never a mix.
    for (std::size_t length = 0; length <= full.size(); ++length) {
        UR::SafetyParameters p(UR::RobotType::UR10);
        p.fromString(full.substr(0, length));
        UR::SafetyLimits const& n = p.normalModeSafetyLimits;
        UR::SafetyLimits const& r = p.reducedModeSafetyLimits;
        ASSERT_TRUE(n == ur10Defaults || n == hostNormal) << length;
        ASSERT_TRUE(r == ur10Defaults || r == hostReduced) << length;
        // The reduced mode takes host values exactly when its last maxJointRevolutions has closed,
        // so no cut-short entry is accepted.
        ASSERT_EQ(r == hostReduced, length >= reducedComplete) << length;
        if (length >= normalComplete) {
            ASSERT_EQ(n, hostNormal) << length;
        }
    }
}

TEST_F(SafetyParametersTest, OnlyTheModesWhoseLabelIsFoundChange)
{
    std::string const full = hostFile();
    std::size_t const reducedAt = full.find(reducedLabel);
    std::size_t const triggerAt = full.find("[ReducedModeTriggerPlanes]");
    UR::SafetyParameters p(UR::RobotType::UR16);
    // Text from the reduced label up to the trigger planes label leaves out the normal label, so
    // only the reduced mode changes.
    p.fromString(full.substr(reducedAt, triggerAt - reducedAt));
    EXPECT_EQ(p.normalModeSafetyLimits, ur10Defaults);
    EXPECT_EQ(p.reducedModeSafetyLimits, hostReduced);

    // Entries before the first label belong to no mode.
    UR::SafetyParameters q(UR::RobotType::UR16);
    // A stray entry before any label, followed by text holding neither mode label, changes nothing
    // and logs nothing.
    q.fromString("maxJointSpeed = [9, 9, 9, 9, 9, 9]\n" + full.substr(triggerAt));
    EXPECT_EQ(q.normalModeSafetyLimits, ur10Defaults);
    EXPECT_EQ(q.reducedModeSafetyLimits, ur10Defaults);
    EXPECT_TRUE(infoLines().isEmpty()) << infoLines().join("\n").toStdString();
}

TEST_F(SafetyParametersTest, DuplicatedEntries)
{
    std::string const good = hostFile();
    // later replaces normal's maxJointRevolutions line with itself followed by a second
    // maxJointSpeed of 2.0.
    std::string const later = "maxJointRevolutions = [0, 0, 0, 0, 0, 0]\n"
                              "maxJointSpeed = [2.0, 2.0, 2.0, 2.0, 2.0, 2.0]\n";
    // The last well-formed occurrence wins, also after the other entries.
    {
        UR::SafetyParameters p(UR::RobotType::UR5);
        // The pattern's leading .* is greedy, so the occurrence that comes last in the stretch
        // supplies the groups.
        p.fromString(
            edited(good, normalLabel, "maxJointRevolutions = [0, 0, 0, 0, 0, 0]\n", later));
        UR::SafetyLimits expected = hostNormal;
        expected.maxJointSpeed = all(2.0);
        EXPECT_EQ(p.normalModeSafetyLimits, expected);
        EXPECT_EQ(p.reducedModeSafetyLimits, hostReduced);
    }
    // A later malformed occurrence leaves the earlier well-formed one.
    {
        UR::SafetyParameters p(UR::RobotType::UR5);
        // Neither added line matches, one having three numbers and one holding 2x0, so the earlier
        // speeds stay.
        p.fromString(edited(good, normalLabel, "maxJointRevolutions = [0, 0, 0, 0, 0, 0]\n",
                            "maxJointRevolutions = [0, 0, 0, 0, 0, 0]\n"
                            "maxJointSpeed = [2.0, 2.0, 2.0]\n"
                            "maxJointSpeed = [2.0, 2.0, 2.0, 2.0, 2.0, 2x0]\n"));
        EXPECT_EQ(p.normalModeSafetyLimits, hostNormal);
    }
    // A later well-formed occurrence whose number does not convert: the
    // entry does not parse, the mode keeps its values.
    {
        UR::SafetyParameters p(UR::RobotType::UR5);
        // 1e400 fits the group's character class, so this line is the match taken; its conversion
        // fails, and the earlier well-formed line is not used instead.
        p.fromString(edited(good, normalLabel, "maxJointRevolutions = [0, 0, 0, 0, 0, 0]\n",
                            "maxJointRevolutions = [0, 0, 0, 0, 0, 0]\n"
                            "maxJointSpeed = [2.0, 2.0, 2.0, 2.0, 2.0, 1e400]\n"));
        EXPECT_EQ(p.normalModeSafetyLimits, ur5Defaults);
        EXPECT_EQ(linesNaming(normalLabel), 1);
    }
    // A second copy of a label: the first one opens the stretch, the second
    // lies inside it and its entries come later, so they win.
    {
        UR::SafetyParameters p(UR::RobotType::UR5);
        std::string const reducedOnly =
            good.substr(good.find(reducedLabel),
                        good.find("[ReducedModeTriggerPlanes]") - good.find(reducedLabel));
        // The appended reduced copy carries the same values, so reading it as well leaves both
        // modes at the host values.
        p.fromString(good + reducedOnly);
        EXPECT_EQ(p.normalModeSafetyLimits, hostNormal);
        EXPECT_EQ(p.reducedModeSafetyLimits, hostReduced);
    }
}

TEST_F(SafetyParametersTest, NumberForms)
{
    struct Case
    {
        char const* group;
        double value;
    };
    // The longest leading part that forms a number is taken. Read as a
    // maximum joint speed, which must be above 0 ...
    Case const doubles[] = {{"+1.5", 1.5},   {".5", 0.5},     {"5.", 5.0},     {"1e-1", 0.1},
                            {"2E+2", 200.0}, {"1.5e", 1.5},   {"1.5e+", 1.5},  {"1.5.3", 1.5},
                            {"7-3", 7.0},    {"00012", 12.0}, {"1e308", 1e308}};
    // Worked: "1.5e+" stops before the unfinished exponent, "1.5.3" stops at the second point and
    // "7-3" stops at the minus; 1e308 is still finite.
    for (Case const& c : doubles) {
        SCOPED_TRACE(c.group);
        UR::SafetyParameters p(UR::RobotType::UR5);
        p.fromString(
            edited(hostFile(), normalLabel, "[1.1, 1.2,", std::string("[") + c.group + ", 1.2,"));
        EXPECT_EQ(p.normalModeSafetyLimits.maxJointSpeed[0], c.value);
        EXPECT_EQ(p.normalModeSafetyLimits.maxJointSpeed[1], 1.2);
    }
    // ... and the negative forms as a minimal joint position.
    Case const negatives[] = {{"-0.25", -0.25}, {"-0", -0.0}, {"-1e-1", -0.1}};
    for (Case const& c : negatives) {
        SCOPED_TRACE(c.group);
        UR::SafetyParameters p(UR::RobotType::UR5);
        p.fromString(
            edited(hostFile(), normalLabel, "[6.1, 6.1,", std::string("[") + c.group + ", 6.1,"));
        EXPECT_EQ(p.normalModeSafetyLimits.minJointPosition[0], c.value);
        // EXPECT_EQ cannot tell -0.0 from 0.0, so signbit checks that the sign is kept.
        EXPECT_EQ(std::signbit(p.normalModeSafetyLimits.minJointPosition[0]), true);
        EXPECT_EQ(p.normalModeSafetyLimits.minJointPosition[1], 6.1);
    }
    struct IntCase
    {
        char const* group;
        int value;
    };
    // Turns are read as integers with no fraction or exponent, so "1.5" gives 1 and "3e5" gives 3.
    IntCase const ints[] = {{"1.5", 1}, {"+7", 7}, {"2147483647", 2147483647},
                            {"3e5", 3}, {"4-", 4}, {"-0", 0}};
    for (IntCase const& c : ints) {
        SCOPED_TRACE(c.group);
        UR::SafetyParameters p(UR::RobotType::UR5);
        p.fromString(
            edited(hostFile(), reducedLabel, "[2, 2,", std::string("[") + c.group + ", 2,"));
        EXPECT_EQ(p.reducedModeSafetyLimits.maxJointRevolutions[0], c.value);
        EXPECT_EQ(p.reducedModeSafetyLimits.maxJointRevolutions[1], 2);
    }
    // The lowest 32-bit number as minimal turns (as maximal turns it would
    // lie below the minimal ones).
    {
        UR::SafetyParameters p(UR::RobotType::UR5);
        // INT_MIN is accepted as minimal turns, while −2147483649 in the parse test is rejected.
        p.fromString(edited(hostFile(), reducedLabel, "[-3, -3,", "[-2147483648, -3,"));
        EXPECT_EQ(p.reducedModeSafetyLimits.minJointRevolutions[0], -2147483647 - 1);
        EXPECT_EQ(p.reducedModeSafetyLimits.minJointRevolutions[1], -3);
    }
    // None of these forms logs a line for any of the parameter objects above.
    EXPECT_TRUE(infoLines().isEmpty()) << infoLines().join("\n").toStdString();
}

TEST_F(SafetyParametersTest, KeyEndingInAnEntryKeyMatchesToo)
{
    UR::SafetyParameters p(UR::RobotType::UR5);
    // The leading .* lets any key ending in maxJointSpeed match, so the prefixed key still
    // supplies the speeds.
    p.fromString(edited(hostFile(), normalLabel, "maxJointSpeed", "elbowmaxJointSpeed"));
    EXPECT_EQ(p.normalModeSafetyLimits, hostNormal);
}

// A comma-decimal process locale changes nothing.
TEST_F(SafetyParametersTest, CommaDecimalLocale)
{
    // The name is copied into a string because a later setlocale call may overwrite the buffer it
    // returns.
    std::string const before = std::setlocale(LC_ALL, nullptr);
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
        GTEST_SKIP() << "locale de_DE.UTF-8 is not installed (scripts/test generates it)";
    }
    bool const commaDecimal = std::strcmp(std::localeconv()->decimal_point, ",") == 0;
    // strtod follows the process locale, so with a comma decimal it stops at the point and reads
    // 1.
    double const localeRead = std::strtod("1.5", nullptr);
    UR::SafetyParameters ur3(UR::RobotType::UR3);
    UR::SafetyParameters host(UR::RobotType::UR5);
    host.fromString(hostFile());
    // The locale is restored before any assertion, so a failed ASSERT cannot leave the process
    // reading numbers with a comma.
    std::setlocale(LC_ALL, before.c_str());

    ASSERT_TRUE(commaDecimal);
    EXPECT_EQ(localeRead, 1.0); // the locale really reads "." differently
    EXPECT_EQ(ur3.normalModeSafetyLimits, ur3Defaults);
    EXPECT_EQ(ur3.reducedModeSafetyLimits, ur3Defaults);
    EXPECT_EQ(host.normalModeSafetyLimits, hostNormal);
    EXPECT_EQ(host.reducedModeSafetyLimits, hostReduced);
}

// ---------------------------------------------------------------------------
// Large texts

TEST_F(SafetyParametersTest, MegabyteTexts)
{
    std::size_t const megabyte = 1u << 20;
    std::string const good = hostFile();
    std::size_t const reducedAt = good.find(reducedLabel);
    struct Case
    {
        char const* what;
        std::string text;
        bool normalFromHost;
    };
    std::vector<Case> cases;
    // Filler inside the normal stretch, before its entries: the entries are
    // found behind a megabyte of other text.
    cases.push_back(
        {"filler before the entries",
         edited(good, normalLabel, "maxTcpSpeed", std::string(megabyte, 'x') + "\nmaxTcpSpeed"),
         true});
    // A megabyte of near-entries that never close.
    std::string nearEntries;
    // Each piece opens a maxJointSpeed entry that never reaches a closing bracket, repeated until
    // the text passes a megabyte.
    while (nearEntries.size() < megabyte) {
        nearEntries += "maxJointSpeed=[1,2,3,4,5,6";
    }
    // These replace normal's only maxJointSpeed, so the normal mode has no complete speed entry
    // and keeps the defaults.
    cases.push_back(
        {"unclosed entries",
         edited(good, normalLabel, "maxJointSpeed = [1.1, 1.2, 1.3, 1.4, 1.5, 1.6]", nearEntries),
         false});
    // The same at the end of the text, after the well-formed entries.
    cases.push_back({"unclosed entries at the end", good.substr(0, reducedAt) + nearEntries, true});
    // One group a megabyte long.
    cases.push_back(
        {"long group",
         edited(good, normalLabel, "[1.1, 1.2,", "[1" + std::string(megabyte, '0') + ", 1.2,"),
         false});
    // A megabyte each of newlines and spaces is stripped before matching, so the normal entries
    // still read.
    cases.push_back(
        {"long line ends",
         edited(good, normalLabel, "maxTcpSpeed",
                std::string(megabyte, '\n') + std::string(megabyte, ' ') + "maxTcpSpeed"),
         true});
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Each text must really reach a megabyte; the results are checked, not how long reading
        // takes.
        ASSERT_GE(c.text.size(), megabyte);
        UR::SafetyParameters p(UR::RobotType::UR5);
        p.fromString(c.text);
        EXPECT_EQ(p.normalModeSafetyLimits, c.normalFromHost ? hostNormal : ur5Defaults);
    }
}

// ---------------------------------------------------------------------------
// The entry matcher against the ECMAScript expression it stands for, on short
// stretches where std::regex is safe.

TEST(EntryExpression, AgreesWithItsExpression)
{
    // The matcher carries its pattern as text, so the test builds the same std::regex from it and
    // compares the two on every stretch.
    UR::SafetyParameters::EntryExpression const& e = UR::SafetyParameters::__regexMaxJointSpeed;
    EXPECT_EQ(e.pattern(), ".*maxJointSpeed=\\[([0-9eE+\\-.]+),([0-9eE+\\-.]+),([0-9eE+\\-.]+),"
                           "([0-9eE+\\-.]+),([0-9eE+\\-.]+),([0-9eE+\\-.]+)\\].*");
    std::regex const expression(e.pattern(), std::regex::ECMAScript);

    // The pieces mix key prefixes, brackets, commas and number characters with ones that break an
    // entry (carriage return, tab, '#'), so random joins reach many near misses.
    char const* const pieces[] = {"maxJointSpeed=[",
                                  "xmaxJointSpeed=[",
                                  "maxJointSpeed=",
                                  "1",
                                  "2.5",
                                  "-",
                                  "+",
                                  ".",
                                  "e",
                                  "E",
                                  "7",
                                  ",",
                                  ",",
                                  "]",
                                  "]",
                                  "[",
                                  "\r",
                                  "\t",
                                  "x",
                                  "#",
                                  "a=[",
                                  "=",
                                  "0,0,0,0,0,0]"};
    // A fixed seed gives every run the same stretches, so a failing stretch can be reproduced.
    std::mt19937 random(20240611u);
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(pieces) / sizeof(pieces[0]) - 1);
    std::uniform_int_distribution<int> count(0, 30);
    int matches = 0;
    for (int n = 0; n < 4000; ++n) {
        std::string stretch;
        int const k = count(random);
        for (int i = 0; i < k; ++i) {
            stretch += pieces[pick(random)];
        }
        if (n % 3 == 0) { // make whole entries frequent
            stretch.insert(stretch.size() / 2, "maxJointSpeed=[1,2,3,4,5,6]");
        }
        std::smatch m;
        bool const expected = std::regex_match(stretch, m, expression);
        UR::SafetyParameters::EntryExpression::Groups groups;
        // Groups point into stretch: besides equal text, each must start at the regex submatch's
        // offset, which also pins down which occurrence was picked.
        bool const got = e.match(stretch, groups);
        ASSERT_EQ(got, expected) << stretch;
        if (expected) {
            ++matches;
            for (unsigned int g = 0; g < 6; ++g) {
                ASSERT_EQ(std::string(groups[g]), m[g + 1].str()) << stretch << " group " << g;
                ASSERT_EQ(groups[g].data() - stretch.data(), m.position(g + 1)) << stretch;
            }
        }
    }
    // Requiring more than 500 matches out of 4000 shows that the match path, not just rejection,
    // was exercised.
    EXPECT_GT(matches, 500);
}

TEST(SafetyParameters, RemoveSpacesAndNewLines)
{
    UR::SafetyParameters const p(UR::RobotType::Invalid);
    std::string text = " a = [1, 2]\r\n\tb\n\n c ";
    // Only spaces and newlines go; the carriage return and tab stay, which is why they later break
    // entries.
    p.removeSpacesAndNewLines(text);
    EXPECT_EQ(text, "a=[1,2]\r\tbc");
}

TEST(SafetyParameters, AssignmentAndComparison)
{
    UR::SafetyParameters a(UR::RobotType::UR3);
    UR::SafetyParameters b(UR::RobotType::UR5);
    // UR3 and UR5 defaults differ in their joint limits.
    EXPECT_NE(a, b);
    b.reducedModeSafetyLimits.maxTcpSpeed = 4.0;
    b.workpieceConfiguration.toolDirectionAzimuth = 1.0;
    // Assignment copies joint limits only: b keeps its own reduced maxTcpSpeed and workpiece
    // azimuth, yet compares equal to a.
    b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(b.normalModeSafetyLimits, ur3Defaults);
    EXPECT_EQ(b.reducedModeSafetyLimits.maxTcpSpeed, 4.0);
    EXPECT_EQ(b.workpieceConfiguration.toolDirectionAzimuth, 1.0);
    UR::SafetyParameters& alias = b;
    b = alias;
    EXPECT_EQ(b, a);

    // UR3 reduced joint 6 holds INT_MIN minimal turns, so 0 differs; INT_MIN is written as
    // -2147483647 - 1 to stay an int expression.
    b.reducedModeSafetyLimits.minJointRevolutions[5] = 0;
    EXPECT_NE(a, b);
    b.reducedModeSafetyLimits.minJointRevolutions[5] = -2147483647 - 1;
    b.normalModeSafetyLimits.maxJointPosition[0] = 0.0;
    EXPECT_NE(a, b);

    // Copy construction gives an object that compares equal.
    UR::SafetyParameters const copy(a);
    EXPECT_EQ(copy, a);
}

} // namespace
