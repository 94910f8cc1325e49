#pragma once

#include "app/config.hpp"
#include "app/self_signed_pair.hpp"
#include "base/net.hpp"
#include "transport/quic/server_credentials.hpp"
#include "transport/tls_context.hpp"

#include <boost/asio/system_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace qm {

// WebTransport's certificate, as every worker's QUIC endpoint hands it to
// its new connections: the files of wss, read again on SIGHUP, or a
// self-signed pair the bridge makes and rotates on a timer of the main
// loop. All but credentials() is for the main thread.
class WebTransportCertificates {
public:
    using Clock = std::chrono::system_clock;

    // Null when WebTransport is off; otherwise as the configuration says,
    // with the self-signed rotation on `main`.
    static Result<std::unique_ptr<WebTransportCertificates>> for_config(const Config& config, asio::io_context& main);
    static Result<std::unique_ptr<WebTransportCertificates>> from_files(TlsFiles files);
    // The pair is made for `now`; the timer rotates it when due.
    static Result<std::unique_ptr<WebTransportCertificates>> self_signed(asio::io_context& main,
                                                                        Clock::time_point now);
    WebTransportCertificates(const WebTransportCertificates&) = delete;
    WebTransportCertificates& operator=(const WebTransportCertificates&) = delete;

    const quic::CurrentCredentials& credentials() const { return credentials_; }

    // Null when self-signed.
    const TlsFiles* files() const { return files_ ? &*files_ : nullptr; }
    // Reads the files again; on failure new connections keep the credentials they get now.
    Result<void> reload();

    // What /webtransport/certificate-hashes serves: none unless self-signed.
    std::optional<std::string> hashes_json() const;
    // The timer's step, due at pair().due(); a failure is logged and the
    // step taken again a minute later. Tests take it at a clock value of their own.
    void rotate(Clock::time_point now);
    const std::optional<SelfSignedPair>& pair() const { return pair_; }

private:
    WebTransportCertificates(std::shared_ptr<const quic::ServerCredentials> initial, std::optional<TlsFiles> files,
                             std::optional<SelfSignedPair> pair, asio::io_context* main);
    void wait_until(Clock::time_point when);

    quic::CurrentCredentials credentials_;
    const std::optional<TlsFiles> files_;
    std::optional<SelfSignedPair> pair_;
    std::optional<asio::system_timer> rotation_;
};

}  // namespace qm
