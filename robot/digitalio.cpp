#include "digitalio.h"

namespace UR {

// Out of line so that each class has one home for its virtual table.
DigitalIO::~DigitalIO() = default;
DedicatedDigitalIO::~DedicatedDigitalIO() = default;
ConfigurableDigitalIO::~ConfigurableDigitalIO() = default;
ToolDigitalIO::~ToolDigitalIO() = default;

} // namespace UR
