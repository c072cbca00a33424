#pragma once

#include "vectorxd.h"

#include <QDebug>

// Number format of the vector log printer, process-wide.
class QDebugExt
{
public:
    static constexpr int __realNumberPrecisionDefault = 6;
    static constexpr int __fieldWidthDefault = 0;
    static constexpr bool __isFixedDefault = false;

    static inline int _realNumberPrecision = __realNumberPrecisionDefault;
    static inline int _fieldWidth = __fieldWidthDefault;
    static inline bool _isFixed = __isFixedDefault;
};

// Writes "[e0, e1, e2, e3, e4, e5]" with the QDebugExt number format (by
// default six significant digits, trailing zeros dropped, no padding). The
// stream's own format and spacing are restored afterwards.
inline QDebug operator<<(QDebug dbg, fundamentals::VectorXd<double, 6u> const& v)
{
    QDebugStateSaver saver(dbg);
    dbg.nospace();
    dbg << qSetFieldWidth(0) << ""
        << "[";
    for (unsigned int i = 0; i < 6; ++i) {
        if (i > 0) {
            dbg << qSetFieldWidth(0) << ", ";
        }
        if (QDebugExt::_isFixed) {
            dbg << Qt::fixed;
        }
        dbg << qSetRealNumberPrecision(QDebugExt::_realNumberPrecision)
            << qSetFieldWidth(QDebugExt::_fieldWidth) << v[i];
    }
    dbg << qSetFieldWidth(0) << "]";
    return dbg;
}
