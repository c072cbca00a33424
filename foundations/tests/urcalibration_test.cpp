#include "urcalibration.h"

#include "logcapture.h"
#include "qfileaccess.h"
#include "sshstandin.h"

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QLocale>

#include <algorithm>
#include <array>
#include <clocale>
#include <cstdlib>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

using testlog::LogCapture;

namespace {

using Deltas = std::array<std::array<double, 6>, 4>; // a, d, alpha, theta

// Copies the four delta vectors into plain arrays in a, d, alpha, theta order, so that two
// calibrations compare with one ==. That order must match kControllerDeltas.
Deltas deltasOf(UR::UrCalibration const& c)
{
    Deltas out;
    for (unsigned int i = 0; i < 6; ++i) {
        out[0][i] = c.delta_a[i];
        out[1][i] = c.delta_d[i];
        out[2][i] = c.delta_alpha[i];
        out[3][i] = c.delta_theta[i];
    }
    return out;
}

// True only when all 24 values are exactly zero, which is the state the rejected texts below are
// expected to leave.
bool isZero(UR::UrCalibration const& c)
{
    Deltas const zero{};
    return deltasOf(c) == zero;
}

// Builds one key line with a trailing line feed: line("delta_a", "1, 2") gives "delta_a = [1,
// 2]\n".
std::string line(char const* key, char const* numbers)
{
    return std::string(key) + " = [" + numbers + "]\n";
}

// The controller's file as it stands, with keys the parser never reads.
std::string const kControllerFile =
    "[mounting]\n"
    "delta_theta = [1.2439e-05, -0.0123, 0.0234, -0.0111, 3.4e-05, 0.0]\n"
    "delta_a = [0.0, 0.000276, 0.0021, 0.0, 0.0, 0.0]\n"
    "delta_d = [-0.000124, 0.0, 0.0, -0.0012, 0.0003, -0.0002]\n"
    "delta_alpha = [0.0, -0.00031, 0.0012, 0.0, -0.00044, 0.0]\n"
    "joint_checksum = [-1820356428, 1431786221, -392856017, 906301752, 1277290113, 51298013]\n"
    "calibration_status = 2\n"
    "joint_raw_offset = [0.00107, -0.00061, 0.00012, 0.0, 0.0, 0.0]\n"
    "joint_selftest_data_crc = [0, 0, 0, 0, 0, 0]\n";

// The rows follow the Deltas order a, d, alpha, theta, not the file's line order, in which
// delta_theta comes first.
Deltas const kControllerDeltas{{
    {0.0, 0.000276, 0.0021, 0.0, 0.0, 0.0},
    {-0.000124, 0.0, 0.0, -0.0012, 0.0003, -0.0002},
    {0.0, -0.00031, 0.0012, 0.0, -0.00044, 0.0},
    {1.2439e-05, -0.0123, 0.0234, -0.0111, 3.4e-05, 0.0},
}};

TEST(UrCalibration, ReadsTheControllersFileInAnyOrderOfLines)
{
    EXPECT_EQ(deltasOf(UR::UrCalibration(kControllerFile)), kControllerDeltas);

    // The same numbers in another line order. The theta list ends in 0 instead of 0.0, so both
    // spellings must read alike.
    std::string reordered =
        line("delta_alpha", "0.0, -0.00031, 0.0012, 0.0, -0.00044, 0.0") +
        line("delta_d", "-0.000124, 0.0, 0.0, -0.0012, 0.0003, -0.0002") +
        line("delta_theta", "1.2439e-05, -0.0123, 0.0234, -0.0111, 3.4e-05, 0") +
        line("delta_a", "0.0, 0.000276, 0.0021, 0.0, 0.0, 0.0");
    EXPECT_EQ(deltasOf(UR::UrCalibration(reordered)), kControllerDeltas);
}

TEST(UrCalibration, TextsThatGiveNoCalibration)
{
    std::string const a = line("delta_a", "1, 2, 3, 4, 5, 6");
    std::string const rest = line("delta_d", "1, 2, 3, 4, 5, 6") +
                             line("delta_alpha", "1, 2, 3, 4, 5, 6") +
                             line("delta_theta", "1, 2, 3, 4, 5, 6");
    struct Case
    {
        char const* what;
        std::string text;
    };
    // Each text spoils only delta_a and keeps the other three keys well formed, so one bad list
    // must be enough to reject the whole text. A carriage return is rejected anywhere, even after
    // the last entry.
    Case const cases[] = {
        {"five numbers", line("delta_a", "1, 2, 3, 4, 5") + rest},
        {"seven numbers", line("delta_a", "1, 2, 3, 4, 5, 6, 7") + rest},
        {"a key missing", rest},
        {"semicolons", line("delta_a", "1; 2; 3; 4; 5; 6") + rest},
        {"a letter inside", line("delta_a", "1, 2, x3, 4, 5, 6") + rest},
        {"an empty number", line("delta_a", "1, 2, , 4, 5, 6") + rest},
        {"a tab before =", "delta_a\t= [1, 2, 3, 4, 5, 6]\n" + rest},
        {"a tab inside", line("delta_a", "1,\t2, 3, 4, 5, 6") + rest},
        {"no bracket", "delta_a = 1, 2, 3, 4, 5, 6\n" + rest},
        {"parentheses", "delta_a = (1, 2, 3, 4, 5, 6)\n" + rest},
        {"CR LF line ends", "delta_a = [1, 2, 3, 4, 5, 6]\r\n" + rest},
        {"a carriage return far away", a + rest + "comment\r"},
        {"a lone minus", line("delta_a", "1, 2, -, 4, 5, 6") + rest},
        {"an exponent without digits before it", line("delta_a", "1, e5, 3, 4, 5, 6") + rest},
        {"a lone point", line("delta_a", "1, 2, ., 4, 5, 6") + rest},
        {"too large for a double", line("delta_a", "1, 2, 1e999, 4, 5, 6") + rest},
    };
    for (Case const& c : cases) {
        UR::UrCalibration calibration(c.text);
        EXPECT_TRUE(isZero(calibration)) << c.what;

        // On an object that already holds values, all four stay as they were.
        UR::UrCalibration filled(kControllerFile);
        // Parsing is all or nothing: a rejected text writes none of the four deltas, not even the
        // well-formed ones.
        filled.parseCalibration(c.text);
        EXPECT_EQ(deltasOf(filled), kControllerDeltas) << c.what;
    }
}

TEST(UrCalibration, BlanksAndLineFeedsDoNotMatterAndTheLastWellFormedEntryCounts)
{
    // With blanks and line feeds dropped, "delta _ a" becomes delta_a and "1.\n5" becomes 1.5. The
    // short [7, 7, 7] list is skipped. The tab lies between two entries rather than inside a list,
    // so the second delta_alpha, [6,5,4,3,2,1], is the last well-formed one and wins.
    std::string const text = "junk delta_a=[9,9,9,9,9,9] more\n"
                             "delta _ a = [ 1 , 2 , 3 , 4 , 5 , 6 ]\n"
                             "delta_a = [7, 7, 7]\n"               // not well-formed: ignored
                             "delta_d =\n[1.\n5, 2, 3, 4, 5, 6]\n" // line feed inside a number
                             "delta_alpha = [1, 2, 3, 4, 5, 6]"
                             "delta_theta = [1, 2, 3, 4, 5, 6]\tdelta_alpha = [6,5,4,3,2,1]\n";
    UR::UrCalibration const c(text);
    Deltas const expected{
        {{1, 2, 3, 4, 5, 6}, {1.5, 2, 3, 4, 5, 6}, {6, 5, 4, 3, 2, 1}, {1, 2, 3, 4, 5, 6}}};
    EXPECT_EQ(deltasOf(c), expected);
}

TEST(UrCalibration, NumberFormsAndTheRestOfAGroup)
{
    std::string const rest = line("delta_d", "0, 0, 0, 0, 0, 0") +
                             line("delta_alpha", "0, 0, 0, 0, 0, 0") +
                             line("delta_theta", "0, 0, 0, 0, 0, 0");
    // After the longest number a group starts with, the rest is dropped: "1.2.3" reads as 1.2,
    // "4e5e6" as 4e5, and ".5" as 0.5.
    UR::UrCalibration const c(line("delta_a", "-1.5e-05, +2E3, .5, 7, 1.2.3, 4e5e6") + rest);
    Deltas const expected{{{-0.000015, 2000, 0.5, 7, 1.2, 4e5}, {}, {}, {}}};
    EXPECT_EQ(deltasOf(c), expected);

    UR::UrCalibration const d(line("delta_a", "1e, 2e+, 3E-x, -.25, 5., -0") + rest);
    // "3E-x" is no group: x is not a number character.
    EXPECT_TRUE(isZero(d));
    // Dangling exponents are dropped as well: "1e" reads as 1, "2e+" as 2 and "3E-" as 3. "-0"
    // reads as zero.
    UR::UrCalibration const e(line("delta_a", "1e, 2e+, 3E-, -.25, 5., -0") + rest);
    Deltas const expectedE{{{1, 2, 3, -0.25, 5, 0}, {}, {}, {}}};
    EXPECT_EQ(deltasOf(e), expectedE);
}

TEST(UrCalibration, NumbersAreReadTheSameUnderACommaDecimalLocale)
{
    std::string const text = line("delta_a", "-1.5e-05, +2E3, .5, 7, 3.34, 0.001") +
                             line("delta_d", "0, 0, 0, 0, 0, 0") +
                             line("delta_alpha", "0, 0, 0, 0, 0, 0") +
                             line("delta_theta", "0, 0, 0, 0, 0, 0");
    Deltas const expected{{{-0.000015, 2000, 0.5, 7, 3.34, 0.001}, {}, {}, {}}};

    // The C locale is switched to one with a comma decimal point. The test is skipped when that
    // locale is missing.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
        GTEST_SKIP() << "the locale de_DE.UTF-8 is not installed (scripts/test generates it)";
    }
    EXPECT_EQ(std::strtod("3.34", nullptr), 3.0); // the locale is in force
    // Under that locale, reading through the C locale would turn 3.34 into 3, so matching values
    // show the parser does not depend on it.
    EXPECT_EQ(deltasOf(UR::UrCalibration(text)), expected);
    EXPECT_EQ(deltasOf(UR::UrCalibration(kControllerFile)), kControllerDeltas);

    // Qt's default locale is switched too. Both locales are put back at the end, so later tests
    // run under C.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(deltasOf(UR::UrCalibration(text)), expected);
    QLocale::setDefault(QLocale::c());
    std::setlocale(LC_ALL, "C");
}

TEST(UrCalibration, LongTextsParseWithoutRunningOutOfStack)
{
    // About 100 KB of other entries around the four keys, one of them
    // repeated many times with lists that break off.
    std::string text = "[mounting]\n";
    // The cut-off delta_a lists come before the full file, and the seven-number delta_d lists
    // after it. Neither kind is well formed, so the file's own values must survive both.
    while (text.size() < 50000) {
        text += "joint_raw_offset = [0.00107, -0.00061, 0.00012, 0.0, 0.0, 0.0]\n";
        text += "delta_a = [1, 2, 3, 4, 5\n";
    }
    text += kControllerFile;
    while (text.size() < 100000) {
        text += "delta_d = [1, 2, 3, 4, 5, 6, 7]\n"
                "calibration_status = 2222222222222222222222222222222222222222222\n";
    }
    EXPECT_EQ(deltasOf(UR::UrCalibration(text)), kControllerDeltas);

    // Megabytes of one number, and of keys without lists.
    std::string const digits(4000000, '1');
    UR::UrCalibration const tiny(kControllerFile + "delta_a=[0." + digits + ",1,1,1,1,1]");
    // A number with four million digits after "0." must be read in full and land on the double
    // nearest 1/9. The file's other deltas stay as given.
    EXPECT_DOUBLE_EQ(tiny.delta_a[0], 1.0 / 9.0);
    EXPECT_EQ(tiny.delta_d[0], kControllerDeltas[1][0]);
    // Four million ones before any decimal point overflow a double. Like 1e999 above, this rejects
    // the whole text, even though the file before it is well formed.
    EXPECT_TRUE(isZero(UR::UrCalibration(kControllerFile + "delta_a=[" + digits + ",1,1,1,1,1]")));
    std::string keys;
    for (int i = 0; i < 100000; ++i) {
        keys += "delta_theta=";
    }
    // Two hundred thousand keys without a list, on each side of the file, must neither hide its
    // entries nor break the parse.
    EXPECT_EQ(deltasOf(UR::UrCalibration(keys + kControllerFile + keys)), kControllerDeltas);
}

// The controller's grammar, as full regular-expression matches; used on
// short texts to check the linear parser against it.
bool referenceParse(std::string text, Deltas& out)
{
    // Spaces and line feeds are removed first, because the parser ignores them. Tabs and carriage
    // returns stay, so they can break a match.
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    // Built once. For each key there is a full-match pattern requiring key=[six groups] somewhere
    // in the text. The greedy leading .* makes the groups come from the last such entry.
    static std::vector<std::regex> const patterns = [] {
        std::string const n = "([0-9+\\-eE.]+)";
        std::string const list =
            "\\[" + n + "," + n + "," + n + "," + n + "," + n + "," + n + "\\]";
        std::vector<std::regex> result;
        for (char const* key : {"delta_a=", "delta_d=", "delta_alpha=", "delta_theta="}) {
            result.emplace_back(".*" + std::string(key) + list + ".*");
        }
        return result;
    }();
    for (int k = 0; k < 4; ++k) {
        std::smatch m;
        // Any key without a matching list rejects the whole text, just as the parser does.
        if (!std::regex_match(text, m, patterns[k])) {
            return false;
        }
        for (int i = 0; i < 6; ++i) {
            try {
                // stod reads the longest leading number and throws on a group with none, or on one
                // out of range such as 1e999. Either throw rejects the text.
                out[k][i] = std::stod(m[i + 1].str());
            } catch (std::exception const&) {
                return false;
            }
        }
    }
    return true;
}

TEST(UrCalibration, AgreesWithTheRegularGrammarOnRandomTexts)
{
    // A fixed seed makes a failing text reproducible.
    std::mt19937 random(20240611);
    auto pick = [&](int count) { return static_cast<int>(random() % count); };
    char const numberChars[] = "0123456789+-eE.";
    auto number = [&] {
        std::string s;
        // One number in eight is a random run of number characters, usually not a valid number.
        if (pick(8) == 0) { // any number characters, mostly no number
            for (int i = 0, length = 1 + pick(4); i < length; ++i) {
                s += numberChars[pick(15)];
            }
            return s;
        }
        // Otherwise the number is a plain decimal, such as -123.45, with an optional negative
        // exponent such as e-7.
        s = std::string(pick(3) ? "" : "-") + std::to_string(pick(1000)) +
            (pick(2) ? "." + std::to_string(pick(100)) : "");
        return pick(4) ? s : s + "e-" + std::to_string(pick(20));
    };
    auto list = [&] {
        std::string s = "[";
        // Five lists in six have six numbers. The rest have five or seven, which both sides must
        // reject.
        for (int i = 0, count = pick(6) ? 6 : 5 + 2 * pick(2); i < count; ++i) {
            s += (i ? "," : "") + number();
        }
        return s + "]";
    };
    char const* const pieces[] = {
        "delta_a=", "delta_d=", "delta_alpha=", "delta_theta=", "delta_a", "=", "[",       "]",
        ",",        " ",        "\n",           "\t",           "\r",      "x", "delta_al"};

    int matched = 0;
    for (int round = 0; round < 1500; ++round) {
        std::string text;
        for (char const* key : {"delta_a=", "delta_d=", "delta_alpha=", "delta_theta="}) {
            // Each key appears once or twice, so the last-entry-wins rule gets exercised.
            for (int repeat = 1 + pick(2); repeat > 0; --repeat) {
                text += std::string(key) + list() + (pick(2) ? "\n" : " ");
            }
        }
        // Up to five pieces are inserted at random positions: key fragments, separators, blanks,
        // stray numbers or whole lists.
        for (int noise = pick(6); noise > 0; --noise) {
            std::string const piece =
                pick(3) ? std::string(pieces[pick(15)]) : (pick(2) ? number() : list());
            text.insert(static_cast<std::size_t>(pick(static_cast<int>(text.size()) + 1)), piece);
        }
        if (pick(20) == 0) {
            // In ECMAScript regular expressions '.' does not match a carriage return, so the
            // reference, like the parser, rejects a text with one anywhere.
            text.insert(static_cast<std::size_t>(pick(static_cast<int>(text.size()) + 1)), "\r");
        }

        Deltas expected{};
        bool const ok = referenceParse(text, expected);
        UR::UrCalibration const parsed(text);
        if (ok) {
            ++matched;
            EXPECT_EQ(deltasOf(parsed), expected) << text;
        } else {
            EXPECT_TRUE(isZero(parsed)) << text;
        }
    }
    // Both outcomes occur often enough for the comparison to mean something.
    EXPECT_GT(matched, 100);
    // The upper bound keeps rejected texts frequent as well.
    EXPECT_LT(matched, 1400);
}

TEST(UrCalibration, EmptyTextWarnsAndStaysZero)
{
    LogCapture log;
    UR::UrCalibration const c{std::string()};
    EXPECT_TRUE(isZero(c));
    // An empty text logs exactly this one warning line and leaves the deltas at zero. Default
    // construction also gives zeros.
    EXPECT_EQ(log.infoLines(), std::vector<QString>{"Warning: calibration string is empty!"});
    EXPECT_TRUE(isZero(UR::UrCalibration()));
}

TEST(UrCalibration, ReadsTheControllersFileThroughSsh)
{
    SshStandIn standIn;
    ASSERT_TRUE(standIn.isValid());
    standIn.requirePassword("qwertyu");
    QFileAccess::setControllerPassword("qwertyu");
    ASSERT_FALSE(
        standIn.writeFile(".urcontrol/calibration.conf", QByteArray::fromStdString(kControllerFile))
            .isEmpty());
    QHostAddress const host("127.0.0.1");

    LogCapture log;
    // Constructing from a host and a root folder reads .urcontrol/calibration.conf below that
    // folder. It logs the text after "calibration: " and then parses it.
    UR::UrCalibration const c(host, standIn.rootFolder() + "/");
    EXPECT_EQ(deltasOf(c), kControllerDeltas);
    EXPECT_EQ(log.infoLines(),
              std::vector<QString>{"calibration: \n" + QString::fromStdString(kControllerFile)});
    auto const calls = standIn.calls();
    ASSERT_EQ(calls.size(), 1u);
    // Exactly one remote call is made, and its last argument is the quoted cat command for the
    // file.
    EXPECT_EQ(calls[0].arguments.last(),
              "'cat' '" + standIn.rootFolder() + "/.urcontrol/calibration.conf'");

    // A host that does not answer: an empty text below the word, zero deltas.
    log.clear();
    // A failing remote command leaves the text empty. Only the prefix is logged, and the deltas
    // stay at zero.
    standIn.setExitCode(255);
    UR::UrCalibration const none(host, standIn.rootFolder() + "/");
    EXPECT_TRUE(isZero(none));
    EXPECT_EQ(log.infoLines(), std::vector<QString>{"calibration: \n"});
    QFileAccess::forgetControllerPassword();
}

} // namespace
