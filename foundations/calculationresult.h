#pragma once

namespace fundamentals {

// A value together with whether it was computed.
template <typename T>
class CalculationResult
{
public:
    CalculationResult() : valid(false), value() {}
    CalculationResult(bool isValid, T const& result) : valid(isValid), value(result) {}
    CalculationResult(CalculationResult const&) = default;
    CalculationResult& operator=(CalculationResult const&) = default;
    virtual ~CalculationResult() = default;

    bool valid;
    T value; // meaningful only when valid
};

} // namespace fundamentals
