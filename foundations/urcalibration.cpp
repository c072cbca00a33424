/*
 * Reads a robot calibration from the controller's text form: four lists of six numbers under
 * delta_a, delta_d, delta_alpha and delta_theta. The text comes from a given string or from
 * calibration.conf under a controller root, read through QFileAccess. Both constructors pass the
 * text to parseCalibration. It strips spaces and newlines, finds the last list for each key, reads
 * each group's leading number, and assigns the four vectors only when all 24 reads succeed. On any
 * failure the members keep the values they had.
 */
#include "urcalibration.h"

#include "decimalnumber.h"
#include "qfileaccess.h"

#include <QDebug>

#include <algorithm>
#include <array>
#include <string_view>

namespace UR {

namespace {

bool readGroup(std::string_view group, double& value)
{
    // Only the number at the start of the group is parsed. It is bounded by the view's own end, so
    // no terminating null is needed.
    return fundamentals::readLeadingDouble(group.data(), group.data() + group.size(), value);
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
    // urRoot is joined without a separator, so it must already end with one.
    QString const path = urRoot + ".urcontrol/calibration.conf";
    std::string const text = QFileAccess::readTextFileToString(path, host).toUtf8().toStdString();
    qInfo().noquote().nospace() << "calibration: \n" << QString::fromStdString(text);
    // The text is logged either way. An empty result leaves the members as they were constructed.
    if (!text.empty()) {
        parseCalibration(text);
    }
}

void UrCalibration::parseCalibration(std::string text)
{
    // Removing spaces and newlines first lets keys and numbers match however the file lays them
    // out. The text is taken by value, so the caller's string is left untouched.
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    // No carriage return is allowed anywhere: a file with CR LF line ends
    // does not have the controller's form and gives no calibration.
    if (text.find('\r') != std::string::npos) {
        return;
    }

    std::array<fundamentals::NumberListGroups, 4> lists;
    // The && chain stops at the first key not found.
    bool const found = fundamentals::findLastNumberList(text, "delta_a=", lists[0]) &&
                       fundamentals::findLastNumberList(text, "delta_d=", lists[1]) &&
                       fundamentals::findLastNumberList(text, "delta_alpha=", lists[2]) &&
                       fundamentals::findLastNumberList(text, "delta_theta=", lists[3]);
    if (!found) {
        return;
    }

    std::array<fundamentals::VectorXd<double, 6>, 4> values;
    // Groups are read element by element across all four lists. The first unreadable group returns
    // before any member is assigned, so no partial calibration is ever stored.
    for (unsigned int i = 0; i < 6; ++i) {
        for (std::size_t list = 0; list < lists.size(); ++list) {
            if (!readGroup(lists[list][i], values[list][i])) {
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
