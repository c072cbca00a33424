#pragma once

#include <cstdint>

namespace UR {

// One group of the robot's digital inputs and outputs, cut out of the two
// 32-bit bit words of the primary interface's masterboard data (input word,
// output word). The words hold three groups: bits 0-7 (dedicated), bits 8-15
// (configurable) and bits 16-17 (tool); bits 18-31 belong to none.
//
// `inputs` and `outputs` are the group's bits shifted down so that the
// group's first input (output) is bit 0; `count` is the number of inputs,
// which is also the number of outputs. Two records compare by these three
// values only, whatever their class.
class DigitalIO
{
public:
    DigitalIO(std::uint32_t inputs, std::uint32_t outputs, std::uint32_t count)
        : inputs(inputs), outputs(outputs), count(count)
    {}
    DigitalIO(DigitalIO const&) = default;
    DigitalIO& operator=(DigitalIO const&) = default;
    virtual ~DigitalIO();

    bool operator==(DigitalIO const& other) const
    {
        return inputs == other.inputs && outputs == other.outputs && count == other.count;
    }
    bool operator!=(DigitalIO const& other) const { return !(*this == other); }

    std::uint32_t inputs;
    std::uint32_t outputs;
    std::uint32_t count;
};

// Bits 0-7 of each word.
class DedicatedDigitalIO : public DigitalIO
{
public:
    DedicatedDigitalIO(std::uint32_t inputWord, std::uint32_t outputWord)
        : DigitalIO(inputWord & 0xFFu, outputWord & 0xFFu, 8u)
    {}
    ~DedicatedDigitalIO() override;
};

// Bits 8-15 of each word.
class ConfigurableDigitalIO : public DigitalIO
{
public:
    ConfigurableDigitalIO(std::uint32_t inputWord, std::uint32_t outputWord)
        : DigitalIO((inputWord >> 8) & 0xFFu, (outputWord >> 8) & 0xFFu, 8u)
    {}
    ~ConfigurableDigitalIO() override;
};

// Bits 16 and 17 of each word.
class ToolDigitalIO : public DigitalIO
{
public:
    ToolDigitalIO(std::uint32_t inputWord, std::uint32_t outputWord)
        : DigitalIO((inputWord >> 16) & 0x3u, (outputWord >> 16) & 0x3u, 2u)
    {}
    ~ToolDigitalIO() override;
};

} // namespace UR
