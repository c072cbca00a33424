/*
 * Implements the JSON conversions, shape checks, JSON text and MD5 digest on top of Qt's JSON
 * classes and QCryptographicHash. Two templates do most of the work: readDoubles reads a fixed
 * number of indexes as numbers, and writeNumbers appends each element of a fixed-size value. Every
 * integer reader goes through toInt, so one range and integrality rule covers all of them. The
 * shape checks build upward from isArrayValid to the object-level two-dimensional checks.
 */
#include "jsonutils.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonDocument>

#include <climits>
#include <cmath>

namespace JsonUtils {

namespace {

// Reads exactly N indexes whatever the array's length: [1, "a"] read with N = 3 gives {1, 0, 0}.
template <unsigned int N>
fundamentals::VectorXd<double, N> readDoubles(QJsonArray const& array)
{
    fundamentals::VectorXd<double, N> v;
    for (unsigned int i = 0; i < N; ++i) {
        v[i] = array[static_cast<int>(i)].toDouble(0.0);
    }
    return v;
}

template <typename V>
QJsonArray writeNumbers(V const& v)
{
    QJsonArray array;
    // V must offer a static size(), which sets how many elements are appended.
    for (unsigned int i = 0; i < V::size(); ++i) {
        array.append(v[i]);
    }
    return array;
}

} // namespace

QJsonObject fromString(QString const& text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

QString toString(QJsonObject const& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString md5sum(QString const& text)
{
    // toHex gives only ASCII hexadecimal characters, so the Latin-1 conversion keeps them
    // unchanged.
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

QJsonArray toJsonArray(fundamentals::VectorXd<double, 6u> const& v)
{
    return writeNumbers(v);
}
QJsonArray toJsonArray(fundamentals::VectorXd<double, 7u> const& v)
{
    return writeNumbers(v);
}
QJsonArray toJsonArray(fundamentals::Dimensions3d const& v)
{
    return writeNumbers(v);
}
QJsonArray toJsonArray(fundamentals::SimplePose2d const& v)
{
    return writeNumbers(v);
}
QJsonArray toJsonArray(UR::URPose const& pose)
{
    // A pose is written in its six-element vector form, the same form toURPose reads back.
    return writeNumbers(pose.toVector6dDbl());
}

QJsonArray toJsonArray(std::vector<UR::URPose> const& poses)
{
    QJsonArray array;
    for (UR::URPose const& pose : poses) {
        array.append(toJsonArray(pose));
    }
    return array;
}

QJsonArray toJsonArray(fundamentals::VectorXd<bool, 6u> const& v)
{
    QJsonArray array;
    for (unsigned int i = 0; i < 6u; ++i) {
        array.append(v[i]);
    }
    return array;
}

fundamentals::VectorXd<double, 2u> toVector2dDbl(QJsonArray const& a)
{
    return readDoubles<2u>(a);
}
fundamentals::VectorXd<double, 4u> toVector4dDbl(QJsonArray const& a)
{
    return readDoubles<4u>(a);
}
fundamentals::VectorXd<double, 6u> toVector6dDbl(QJsonArray const& a)
{
    return readDoubles<6u>(a);
}
fundamentals::VectorXd<double, 7u> toVector7dDbl(QJsonArray const& a)
{
    return readDoubles<7u>(a);
}

fundamentals::VectorXd<bool, 6u> toVector6dBool(QJsonArray const& array)
{
    fundamentals::VectorXd<bool, 6u> v;
    for (int i = 0; i < 6; ++i) {
        // toBool(false) gives false for the number 1 or the string "true"; only a JSON true gives
        // true.
        v[static_cast<unsigned int>(i)] = array[i].toBool(false);
    }
    return v;
}

fundamentals::Dimensions3d toDimensions3d(QJsonArray const& array)
{
    return fundamentals::Dimensions3d(readDoubles<3u>(array));
}

fundamentals::SimplePose2d toSimplePose2d(QJsonArray const& array)
{
    return fundamentals::SimplePose2d(readDoubles<3u>(array));
}

UR::URPose toURPose(QJsonArray const& array)
{
    return UR::URPose(toVector6dDbl(array));
}

std::vector<double> toStdVectorDbl(QJsonArray const& array)
{
    std::vector<double> v;
    // Each element gives exactly one entry, so the output length always equals the array size.
    v.reserve(static_cast<std::size_t>(array.size()));
    for (QJsonValue const& element : array) {
        v.push_back(element.toDouble(0.0));
    }
    return v;
}

int toInt(QJsonValue const& value)
{
    if (!value.isDouble()) {
        return 0;
    }
    double const d = value.toDouble();
    // The comparisons are false for NaN; both bounds are exact doubles.
    if (!(d >= static_cast<double>(INT_MIN) && d <= static_cast<double>(INT_MAX)) ||
        std::trunc(d) != d) {
        return 0;
    }
    return static_cast<int>(d);
}

std::vector<int> toStdVectorInt(QJsonArray const& array)
{
    std::vector<int> v;
    v.reserve(static_cast<std::size_t>(array.size()));
    for (QJsonValue const& element : array) {
        v.push_back(toInt(element));
    }
    return v;
}

std::vector<std::uint32_t> toStdVectorUint32_t(QJsonArray const& array)
{
    std::vector<std::uint32_t> v;
    v.reserve(static_cast<std::size_t>(array.size()));
    for (QJsonValue const& element : array) {
        v.push_back(static_cast<std::uint32_t>(toInt(element)));
    }
    return v;
}

bool isArrayValid(QJsonValue const& value, int size)
{
    return value.isArray() && value.toArray().size() == size;
}

bool is2dArrayValid(QJsonArray const& array, int size)
{
    for (QJsonValue const& element : array) {
        if (!isArrayValid(element, size)) {
            return false;
        }
    }
    return true;
}

bool isFixedSize2dArrayValid(QJsonObject const& object, char const* key, int rows, int columns)
{
    QJsonValue const member = object.value(QLatin1String(key));
    if (!member.isArray()) {
        return false;
    }
    QJsonArray const array = member.toArray();
    // The row count is tested before the columns: with rows 3 and columns 2, [[1,2],[3,4]] is
    // rejected for having two rows.
    return array.size() == rows && is2dArrayValid(array, columns);
}

bool isVariableSize2dArrayValid(QJsonObject const& object, char const* key, int columns)
{
    QJsonValue const member = object.value(QLatin1String(key));
    // Any row count passes, none included; only each row's length is tested.
    return member.isArray() && is2dArrayValid(member.toArray(), columns);
}

bool isDoubleValueExistAndPositive(QJsonValue const& value)
{
    // 0.0 and -0.0 both pass, since the test is >= 0.0.
    return value.isDouble() && value.toDouble() >= 0.0;
}

bool hasCustomErrorMessage(FromJsonErrorCode code)
{
    // Only bit 30 is read; the code's other bits have no effect on the answer.
    return (static_cast<unsigned int>(code) & (1u << 30)) != 0u;
}

} // namespace JsonUtils
