#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

// The driver's vector text, the one place that writes it: "(", the values
// each printed as printf's "%f" prints them (fixed, six decimals, "-" in
// front of negative values, "-0.000000" included), joined by " , ", then
// ")". An empty vector gives "()". Six values give for example
//   (1.250000 , -0.500000 , 12.000000 , 0.010000 , 0.000000 , -0.123000)
// This is the stream line of port 63351 (the hand-guiding server parses it)
// and the reply text of "READ DATA" and "GET TOOL MASS". The decimal point is
// "." whatever the process locale: QCoreApplication sets the locale from the
// environment, and under a comma-decimal locale a plain "%f" would write
// "1,250000".
namespace vectortext {

// The "%f" text of one value, in the C locale.
void appendFixed(QByteArray& out, double value);

QByteArray formatDoubles(double const* values, int count);

} // namespace vectortext

// The vector text of `values` (QVector<float> or QVector<double>); floats are
// widened to double as printf's arguments are.
template <typename T>
QString formatVectorToString(QVector<T> const& values)
{
    QVector<double> wide;
    wide.reserve(values.size());
    for (T const v : values) {
        wide.append(static_cast<double>(v));
    }
    return QString::fromLatin1(vectortext::formatDoubles(wide.constData(), wide.size()));
}
