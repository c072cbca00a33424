/*
 * Registers the one known controller version and creates clients by version string through a
 * single function-local static factory.
 */
#include "ur_dashboard_server_interface.h"

#include "ur_dashboard_server.h"

namespace UR {

DashboardServerFactory::DashboardServerFactory()
{
    creators["3.0"] = &newDashboardServer<DashboardServer>;
}

DashboardServerFactory& DashboardServerFactory::getInstance()
{
    static DashboardServerFactory instance;
    return instance;
}

DashboardServerInterface* DashboardServerFactory::create(char const* version) const
{
    // Building a std::string from a null pointer is undefined, so a null version is refused before
    // the lookup.
    if (version == nullptr) {
        return nullptr;
    }
    auto const found = creators.find(version);
    return found == creators.end() ? nullptr : found->second();
}

} // namespace UR
