/*
 * Turns what OpenSSL leaves in this thread's error queue, or errno when the queue is empty, into
 * one error_code, with a category that takes its messages from the library.
 */
#include "transport/tls_error.hpp"

#include <openssl/err.h>

#include <cerrno>

namespace qm {

namespace {

class TlsCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "tls"; }
    std::string message(int value) const override {
        const char* reason = ::ERR_reason_error_string(static_cast<unsigned long>(value));
        return reason != nullptr ? reason : "tls error " + std::to_string(value);
    }
};

}  // namespace

const boost::system::error_category& tls_category() {
    static const TlsCategory category;
    return category;
}

error_code take_tls_error() {
    // The earliest on the queue is the cause; later ones only say where it surfaced.
    const unsigned long first = ::ERR_get_error();
    ::ERR_clear_error();
    // An entry that wraps an errno goes to the system category, so that it compares equal to an
    // ordinary socket error.
    if (first != 0 && ERR_SYSTEM_ERROR(first)) return {ERR_GET_REASON(first), boost::system::system_category()};
    if (first != 0) return {static_cast<int>(first), tls_category()};
    // TlsSession zeroes errno before the calls judged here.
    if (errno != 0) return {errno, boost::system::system_category()};
    return asio::error::eof;
}

}  // namespace qm
