#include "safetyparameters.h"

#include "safetylimitsinterpretor.h"

#include "decimalnumber.h"
#include "qfileaccess.h"

#include <QDebug>
#include <QFile>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

// Q_INIT_RESOURCE declares the registration function in the namespace it is
// used in; the generated function lives in the global one.
static void registerSafetyDefaults()
{
    Q_INIT_RESOURCE(safetydefaults);
}

namespace UR {

void initMyResource()
{
    registerSafetyDefaults();
}

namespace {

// Registration at program start, before main.
const bool defaultsRegistered = (initMyResource(), true);

bool isNumberCharacter(char c)
{
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// The leading sign that std::from_chars does not take: a "+" directly before
// the number. "+-1" is no number.
char const* skipPlusSign(char const* first, char const* last)
{
    if (first != last && *first == '+') {
        ++first;
        if (first != last && *first == '-') {
            return nullptr;
        }
    }
    return first;
}

// The longest leading part of the group that forms a decimal floating-point
// number, with "." as the decimal point whatever the process locale. A group
// without such a part (a lone sign, point or exponent letter) or whose value
// lies outside the range of a double does not convert.
bool toDouble(std::string_view group, double& value)
{
    return fundamentals::readLeadingDouble(group.data(), group.data() + group.size(), value);
}

// An optional sign and decimal digits, the rest of the group ignored ("1.5"
// gives 1). No digits, or a value outside the 32-bit range, does not convert.
bool toInt(std::string_view group, int& value)
{
    char const* last = group.data() + group.size();
    char const* first = skipPlusSign(group.data(), last);
    if (first == nullptr) {
        return false;
    }
    int parsed = 0;
    std::from_chars_result const r = std::from_chars(first, last, parsed, 10);
    if (r.ec != std::errc()) {
        return false;
    }
    value = parsed;
    return true;
}

template <typename T, typename Convert>
bool convertGroups(SafetyParameters::EntryExpression::Groups const& groups,
                   fundamentals::VectorXd<T, 6>& vector, Convert convert)
{
    for (unsigned int i = 0; i < 6; ++i) {
        if (!convert(groups[i], vector[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

const std::string SafetyParameters::__workpieceConfigurationLabel = "[WorkpieceConfiguration]";
const std::string SafetyParameters::__normalSafetyModeLabel = "[NormalModeSafetyLimits]";
const std::string SafetyParameters::__reducedSafetyModeLabel = "[ReducedModeSafetyLimits]";
const std::string SafetyParameters::__reducedModeTriggerPlanesLabel = "[ReducedModeTriggerPlanes]";
const std::string SafetyParameters::__miscConfigurationLabel = "[MiscConfiguration]";
const std::string SafetyParameters::__safetyIOConfigurationLabel = "[SafetyIOConfiguration]";
const std::string SafetyParameters::__checksum = "[Checksum]";

const std::string SafetyParameters::__regexVector6dDbl =
    "\\[([0-9eE+\\-.]+),([0-9eE+\\-.]+),([0-9eE+\\-.]+),([0-9eE+\\-.]+),([0-9eE+\\-.]+),"
    "([0-9eE+\\-.]+)\\]";
const SafetyParameters::EntryExpression SafetyParameters::__regexMaxJointSpeed("maxJointSpeed");
const SafetyParameters::EntryExpression
    SafetyParameters::__regexMinJointPosition("minJointPosition");
const SafetyParameters::EntryExpression
    SafetyParameters::__regexMaxJointPosition("maxJointPosition");
const SafetyParameters::EntryExpression
    SafetyParameters::__regexMinJointRevolutions("minJointRevolutions");
const SafetyParameters::EntryExpression
    SafetyParameters::__regexMaxJointRevolutions("maxJointRevolutions");

SafetyParameters::EntryExpression::EntryExpression(std::string key)
    : _key(std::move(key)), _needle(_key + "=[")
{}

std::string SafetyParameters::EntryExpression::pattern() const
{
    return ".*" + _key + "=" + __regexVector6dDbl + ".*";
}

bool SafetyParameters::EntryExpression::match(std::string_view stretch, Groups& groups) const
{
    // Every character outside the entry is matched by a "." and the entry
    // itself holds none, so a carriage return or line feed anywhere in the
    // stretch rules out a whole match.
    if (stretch.find_first_of("\r\n") != std::string_view::npos) {
        return false;
    }
    // The greedy leading ".*" takes the rightmost occurrence at which the rest
    // matches; try them from the right. Each try stops at the first character
    // that is not a number character or separator, and every occurrence
    // starts with a letter that is not one, so the tries together read each
    // character a bounded number of times.
    std::size_t pos = stretch.rfind(_needle);
    while (pos != std::string_view::npos) {
        std::size_t p = pos + _needle.size();
        Groups found;
        bool ok = true;
        for (unsigned int g = 0; g < 6 && ok; ++g) {
            std::size_t const start = p;
            while (p < stretch.size() && isNumberCharacter(stretch[p])) {
                ++p;
            }
            char const separator = g < 5 ? ',' : ']';
            ok = p > start && p < stretch.size() && stretch[p] == separator;
            if (ok) {
                found[g] = stretch.substr(start, p - start);
                ++p;
            }
        }
        if (ok) {
            groups = found;
            return true;
        }
        if (pos == 0) {
            break;
        }
        pos = stretch.rfind(_needle, pos - 1);
    }
    return false;
}

SafetyParameters::SafetyParameters(RobotType type)
{
    initMyResource();
    switch (type) {
    case RobotType::UR5:
        readDefaultFile(QStringLiteral(":/safety.conf.UR5"));
        break;
    case RobotType::UR10:
        readDefaultFile(QStringLiteral(":/safety.conf.UR10"));
        break;
    case RobotType::UR3:
        readDefaultFile(QStringLiteral(":/safety.conf.UR3"));
        break;
    case RobotType::UR16:
        readDefaultFile(QStringLiteral(":/safety.conf.UR16"));
        break;
    default:
        // No default file: every value stays zero until a host file supplies one.
        break;
    }
}

void SafetyParameters::readDefaultFile(QString const& resourcePath)
{
    QFile file(resourcePath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qInfo() << "Unable to open the default safety configuration" << resourcePath;
        return;
    }
    fromString(file.readAll().toStdString());
}

SafetyParameters& SafetyParameters::operator=(SafetyParameters const& other)
{
    if (this != &other) {
        normalModeSafetyLimits = other.normalModeSafetyLimits;
        reducedModeSafetyLimits = other.reducedModeSafetyLimits;
    }
    return *this;
}

bool SafetyParameters::operator==(SafetyParameters const& other) const
{
    return normalModeSafetyLimits == other.normalModeSafetyLimits &&
           reducedModeSafetyLimits == other.reducedModeSafetyLimits;
}

void SafetyParameters::fromHost(QHostAddress const& host, QString const& urRoot)
{
    QString const text =
        QFileAccess::readTextFileToString(urRoot + QStringLiteral(".urcontrol/safety.conf"), host);
    fromString(text.toUtf8().toStdString());
}

void SafetyParameters::fromString(std::string const& text)
{
    if (text.empty()) {
        return;
    }
    std::string line = text;
    removeSpacesAndNewLines(line);

    using Reader = void (SafetyParameters::*)(std::string const&);
    struct Section
    {
        std::string const* label;
        Reader reader;
        std::size_t position;
    };
    std::array<Section, 7> sections = {{
        {&__workpieceConfigurationLabel, &SafetyParameters::parseWorkpieceConfiguration, 0},
        {&__normalSafetyModeLabel, &SafetyParameters::parseNormalModeSafetyLimits, 0},
        {&__reducedSafetyModeLabel, &SafetyParameters::parseReducedModeSafetyLimits, 0},
        {&__reducedModeTriggerPlanesLabel, &SafetyParameters::parseTriggerPlanes, 0},
        {&__miscConfigurationLabel, &SafetyParameters::parseMiscConfiguration, 0},
        {&__safetyIOConfigurationLabel, &SafetyParameters::parseSafetyIOConfiguration, 0},
        {&__checksum, &SafetyParameters::parseChecksum, 0},
    }};
    std::size_t found = 0;
    for (Section const& section : sections) {
        std::size_t const position = line.find(*section.label);
        if (position != std::string::npos) {
            sections[found] = section;
            sections[found].position = position;
            ++found;
        }
    }
    // In order of position (no two labels can start at one position: none is
    // a prefix of another); an insertion sort of at most seven entries.
    for (std::size_t i = 1; i < found; ++i) {
        for (std::size_t j = i; j > 0 && sections[j].position < sections[j - 1].position; --j) {
            std::swap(sections[j], sections[j - 1]);
        }
    }
    for (std::size_t i = 0; i < found; ++i) {
        std::size_t const end = i + 1 < found ? sections[i + 1].position : line.size();
        std::string const stretch = line.substr(sections[i].position, end - sections[i].position);
        (this->*sections[i].reader)(stretch);
    }
}

void SafetyParameters::removeSpacesAndNewLines(std::string& text) const
{
    text.erase(
        std::remove_if(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\n'; }),
        text.end());
}

namespace {

std::string number(double value)
{
    return QString::number(value, 'g', 17).toStdString();
}

// Why the limits cannot be a controller's, or empty when they can.
std::string impossibility(SafetyLimits const& limits)
{
    for (unsigned int i = 0; i < 6; ++i) {
        if (!(limits.maxJointSpeed[i] > 0.0)) {
            return "maxJointSpeed of joint " + std::to_string(i + 1) + " is " +
                   number(limits.maxJointSpeed[i]) + ", not above 0";
        }
    }
    SafetyLimitsInterpretor const range(limits);
    for (unsigned int i = 0; i < 6; ++i) {
        if (!(range.jointMinimalLimits[i] <= range.jointMaximalLimits[i])) {
            return "the minimal limit of joint " + std::to_string(i + 1) + ", " +
                   number(range.jointMinimalLimits[i]) + " rad, is above its maximal limit, " +
                   number(range.jointMaximalLimits[i]) + " rad";
        }
    }
    return std::string();
}

} // namespace

bool SafetyParameters::parseSafetyLimits(std::string const& stretch, SafetyLimits& limits,
                                         std::string* failedKey, std::string* impossible) const
{
    std::array<EntryExpression const*, 5> const expressions = {
        &__regexMaxJointSpeed, &__regexMinJointPosition, &__regexMaxJointPosition,
        &__regexMinJointRevolutions, &__regexMaxJointRevolutions};
    std::array<EntryExpression::Groups, 5> groups;
    for (std::size_t i = 0; i < expressions.size(); ++i) {
        if (!expressions[i]->match(stretch, groups[i])) {
            if (failedKey != nullptr) {
                *failedKey = expressions[i]->key();
            }
            return false;
        }
    }
    // Convert into a copy so that a number that does not convert leaves
    // `limits` as it was.
    SafetyLimits parsed(limits);
    bool const converted[5] = {
        convertGroups(groups[0], parsed.maxJointSpeed, toDouble),
        convertGroups(groups[1], parsed.minJointPosition, toDouble),
        convertGroups(groups[2], parsed.maxJointPosition, toDouble),
        convertGroups(groups[3], parsed.minJointRevolutions, toInt),
        convertGroups(groups[4], parsed.maxJointRevolutions, toInt),
    };
    for (std::size_t i = 0; i < 5; ++i) {
        if (!converted[i]) {
            if (failedKey != nullptr) {
                *failedKey = expressions[i]->key();
            }
            return false;
        }
    }
    std::string const reason = impossibility(parsed);
    if (!reason.empty()) {
        if (impossible != nullptr) {
            *impossible = reason;
        }
        return false;
    }
    limits = parsed;
    return true;
}

void SafetyParameters::parseModeSafetyLimits(std::string const& stretch, std::string const& label,
                                             SafetyLimits& limits)
{
    std::string failedKey;
    std::string impossible;
    if (parseSafetyLimits(stretch, limits, &failedKey, &impossible)) {
        return;
    }
    if (!impossible.empty()) {
        qInfo().noquote() << "Safety limits" << QString::fromStdString(label)
                          << "not read, they stay as they were:"
                          << QString::fromStdString(impossible);
    } else {
        qInfo() << "Safety limits" << QString::fromStdString(label)
                << "not read, they stay as they were: entry" << QString::fromStdString(failedKey)
                << "missing or malformed";
    }
}

void SafetyParameters::parseNormalModeSafetyLimits(std::string const& stretch)
{
    parseModeSafetyLimits(stretch, __normalSafetyModeLabel, normalModeSafetyLimits);
}

void SafetyParameters::parseReducedModeSafetyLimits(std::string const& stretch)
{
    parseModeSafetyLimits(stretch, __reducedSafetyModeLabel, reducedModeSafetyLimits);
}

void SafetyParameters::parseWorkpieceConfiguration(std::string const&) {}
void SafetyParameters::parseTriggerPlanes(std::string const&) {}
void SafetyParameters::parseMiscConfiguration(std::string const&) {}
void SafetyParameters::parseSafetyIOConfiguration(std::string const&) {}
void SafetyParameters::parseChecksum(std::string const&) {}

} // namespace UR
