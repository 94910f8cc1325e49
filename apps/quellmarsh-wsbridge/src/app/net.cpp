/*
 * Makes an Error from an error code, adding the number only for system and generic codes.
 */
#include "app/net.hpp"

namespace qm {

Error to_error(const error_code& ec) {
    const auto& category = ec.category();
    if (category == boost::system::system_category() || category == boost::system::generic_category())
        return Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    return Error(ec.message());
}

}  // namespace qm
