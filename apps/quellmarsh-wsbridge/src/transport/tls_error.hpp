#pragma once

#include "base/net.hpp"

namespace qm {

// The TLS library's errors as error codes: the value is the library's
// packed error, the message its reason ("wrong version number").
const boost::system::error_category& tls_category();

// The error the TLS library reported last on this thread, taken off its
// queue; an error of the socket when it names none.
error_code take_tls_error();

}  // namespace qm
