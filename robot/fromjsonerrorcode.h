#pragma once

#include <map>

// Result codes of the force-control node's conversion of its parameters from
// JSON, with their texts. The table is an inline variable (one object, built
// during static initialisation, read-only afterwards).
enum class FromJsonErrorCode : int
{
    NoError = 0,
    InvalidParameter = 1,
    InvalidForceControlFeature = 0x10000,
    ArraySizeMismatch = 0x20000,
};

inline const std::map<FromJsonErrorCode, const char*> FromJsonErrorCodeMap = {
    {FromJsonErrorCode::NoError, "No error"},
    {FromJsonErrorCode::InvalidParameter, "One parameter is invalid in the fromJson request"},
    {FromJsonErrorCode::InvalidForceControlFeature,
     "Invalid force control feature in JSON string."},
    {FromJsonErrorCode::ArraySizeMismatch,
     "Arrays for joint positions, TCP poses, and timestamps must have the same size."},
};
