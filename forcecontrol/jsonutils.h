#pragma once

#include "dimensions3d.h"
#include "fromjsonerrorcode.h"
#include "simplepose2d.h"
#include "urpose.h"
#include "vectorxd.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstdint>
#include <vector>

// Conversions between Qt's JSON values and the system's value types, shape
// checks of JSON arrays, JSON text and an MD5 digest. Stateless; nothing
// throws or logs on malformed input.
//
// Array readers take element i with the array's index operator (an index at
// or past the end is an undefined value) and convert it:
// - as a number: the JSON number, anything else (missing, string, boolean,
//   null) 0.0;
// - as a boolean: the JSON boolean, anything else false;
// - as an integer: a JSON number with an integral value inside the int range,
//   anything else 0 (never a double-to-int conversion out of range).
// Fixed-size readers read exactly their N indexes and ignore the rest.
namespace JsonUtils {

// The object of the JSON text (UTF-8); invalid text or a top level other than
// an object gives an empty object.
QJsonObject fromString(QString const& text);
// Compact JSON text, no spaces or line breaks.
QString toString(QJsonObject const& object);
// MD5 of the text's UTF-8 bytes, 32 lower-case hexadecimal characters.
QString md5sum(QString const& text);

QJsonArray toJsonArray(fundamentals::VectorXd<double, 6u> const& v);
QJsonArray toJsonArray(fundamentals::VectorXd<double, 7u> const& v);
QJsonArray toJsonArray(fundamentals::Dimensions3d const& v);
QJsonArray toJsonArray(fundamentals::SimplePose2d const& v);
QJsonArray toJsonArray(UR::URPose const& pose);
QJsonArray toJsonArray(std::vector<UR::URPose> const& poses);
QJsonArray toJsonArray(fundamentals::VectorXd<bool, 6u> const& v);

fundamentals::VectorXd<double, 2u> toVector2dDbl(QJsonArray const& array);
fundamentals::VectorXd<double, 4u> toVector4dDbl(QJsonArray const& array);
fundamentals::VectorXd<double, 6u> toVector6dDbl(QJsonArray const& array);
fundamentals::VectorXd<double, 7u> toVector7dDbl(QJsonArray const& array);
fundamentals::VectorXd<bool, 6u> toVector6dBool(QJsonArray const& array);
fundamentals::Dimensions3d toDimensions3d(QJsonArray const& array);
fundamentals::SimplePose2d toSimplePose2d(QJsonArray const& array);
UR::URPose toURPose(QJsonArray const& array);
std::vector<double> toStdVectorDbl(QJsonArray const& array);
std::vector<int> toStdVectorInt(QJsonArray const& array);
// Each element read as an integer, then taken as unsigned 32-bit (-1 gives
// 4294967295; 2^31 and above are outside the int range and read 0).
std::vector<std::uint32_t> toStdVectorUint32_t(QJsonArray const& array);

// A JSON value read as an integer by the rule above.
int toInt(QJsonValue const& value);

// The value is an array of exactly size elements.
bool isArrayValid(QJsonValue const& value, int size);
// Every element is an array of exactly size elements; an empty array passes.
bool is2dArrayValid(QJsonArray const& array, int size);
// object[key] is an array of exactly rows arrays of exactly columns elements.
bool isFixedSize2dArrayValid(QJsonObject const& object, char const* key, int rows, int columns);
// object[key] is an array (any number of rows) of arrays of columns elements.
bool isVariableSize2dArrayValid(QJsonObject const& object, char const* key, int columns);
// A JSON number not below 0.0.
bool isDoubleValueExistAndPositive(QJsonValue const& value);
// Bit 30 marks a code that carries a message of its own.
bool hasCustomErrorMessage(FromJsonErrorCode code);

} // namespace JsonUtils
