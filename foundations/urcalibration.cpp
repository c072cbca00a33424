#include "urcalibration.h"

#include "decimalnumber.h"
#include "qfileaccess.h"

#include <QDebug>

#include <algorithm>
#include <array>
#include <cstring>

namespace UR {

namespace {

bool isNumberCharacter(char c)
{
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == 'e' || c == 'E' || c == '.';
}

// [begin, end) of each of the six numbers of one list.
using ListGroups = std::array<std::pair<std::size_t, std::size_t>, 6>;

// Matches "[" n "," n "," n "," n "," n "," n "]" at `pos`, each n one or more
// number characters.
bool matchList(std::string const& text, std::size_t pos, ListGroups& groups)
{
    if (pos >= text.size() || text[pos] != '[') {
        return false;
    }
    ++pos;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        std::size_t const start = pos;
        while (pos < text.size() && isNumberCharacter(text[pos])) {
            ++pos;
        }
        char const separator = g + 1 < groups.size() ? ',' : ']';
        if (pos == start || pos >= text.size() || text[pos] != separator) {
            return false;
        }
        groups[g] = {start, pos};
        ++pos;
    }
    return true;
}

// The last occurrence of `key` that is followed by a well-formed list.
// A list cannot run into the next key (keys begin with a letter that is not a
// number character), so every character is looked at a bounded number of
// times.
bool findLastEntry(std::string const& text, char const* key, ListGroups& groups)
{
    std::size_t const keyLength = std::strlen(key);
    std::size_t pos = text.rfind(key);
    while (pos != std::string::npos) {
        if (matchList(text, pos + keyLength, groups)) {
            return true;
        }
        if (pos == 0) {
            break;
        }
        pos = text.rfind(key, pos - 1);
    }
    return false;
}

bool readGroup(std::string const& text, std::pair<std::size_t, std::size_t> const& group,
               double& value)
{
    char const* const data = text.data();
    return fundamentals::readLeadingDouble(data + group.first, data + group.second, value);
}

} // namespace

UrCalibration::UrCalibration(std::string const& text)
{
    if (text.empty()) {
        qInfo() << "Warning: calibration string is empty!";
        return;
    }
    parseCalibration(text);
}

UrCalibration::UrCalibration(QHostAddress const& host, QString const& urRoot)
{
    QString const path = urRoot + ".urcontrol/calibration.conf";
    std::string const text = QFileAccess::readTextFileToString(path, host).toUtf8().toStdString();
    qInfo().noquote().nospace() << "calibration: \n" << QString::fromStdString(text);
    if (!text.empty()) {
        parseCalibration(text);
    }
}

void UrCalibration::parseCalibration(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    // No carriage return is allowed anywhere: a file with CR LF line ends
    // does not have the controller's form and gives no calibration.
    if (text.find('\r') != std::string::npos) {
        return;
    }

    std::array<ListGroups, 4> lists;
    bool const found = findLastEntry(text, "delta_a=", lists[0]) &&
                       findLastEntry(text, "delta_d=", lists[1]) &&
                       findLastEntry(text, "delta_alpha=", lists[2]) &&
                       findLastEntry(text, "delta_theta=", lists[3]);
    if (!found) {
        return;
    }

    std::array<fundamentals::VectorXd<double, 6>, 4> values;
    for (unsigned int i = 0; i < 6; ++i) {
        for (std::size_t list = 0; list < lists.size(); ++list) {
            if (!readGroup(text, lists[list][i], values[list][i])) {
                return;
            }
        }
    }
    delta_a = values[0];
    delta_d = values[1];
    delta_alpha = values[2];
    delta_theta = values[3];
}

} // namespace UR
