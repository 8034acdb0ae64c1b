#include "startup.hpp"

namespace korv::policy
{

void runStartupAction()
{
    // Applying the out-of-band IPMI support setting lands with the unit
    // control operations.
}

} // namespace korv::policy
