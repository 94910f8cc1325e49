/*
 * Holds the credentials that new WebTransport connections get and swaps them while the service
 * runs. for_config() picks the source: certificate files, which reload() reads again, or a
 * self-signed pair, which a timer rotates. Both ways build the new credentials in full before they
 * replace those in credentials_, so a failure leaves the old ones in use. For a self-signed pair,
 * each wait that runs out calls rotate(), which sets the next wait whether it succeeded or not.
 */
#include "app/webtransport_certificates.hpp"

#include "base/log.hpp"

#include <gnutls/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qm {

namespace {

// A rotation that failed (the library out of memory) is tried again this
// much later; the certificates in use have days left.
constexpr auto ROTATION_RETRY = std::chrono::minutes(1);

Result<std::shared_ptr<const quic::ServerCredentials>> credentials_of(const SelfSignedCertificate& certificate) {
    auto made = quic::ServerCredentials::from_pem(certificate.certificate_pem, certificate.key_pem);
    if (!made) return std::move(made).error().context("cannot load the self-signed WebTransport certificate");
    return made;
}

Result<std::string> read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    // Tests `in`, not `text`: an empty file sets the failure bit on `text` only, so it is returned
    // as an empty string and is no read error.
    if (!in) return Error(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
    return std::move(text).str();
}

// GnuTLS 3.7's key-pair loader leaks what it parsed of a PEM certificate
// block that does not decode (a file caught half-written by a reload); its
// list import does not, so a chain is tried with that first.
Result<void> chain_decodes(const std::string& chain) {
    // The datum only borrows the bytes of `chain`. Its pointer type is not const, hence the cast,
    // though the import only reads them.
    const gnutls_datum_t text{reinterpret_cast<unsigned char*>(const_cast<char*>(chain.data())),
                              static_cast<unsigned>(chain.size())};
    gnutls_x509_crt_t* certificates = nullptr;
    unsigned count = 0;
    const int rv = ::gnutls_x509_crt_list_import2(&certificates, &count, &text, GNUTLS_X509_FMT_PEM, 0);
    // The import allocates each certificate and the array that holds them, and both are the
    // caller's to free. Only the outcome is wanted here, so they go before `rv` is looked at.
    for (unsigned i = 0; i < count; ++i) ::gnutls_x509_crt_deinit(certificates[i]);
    ::gnutls_free(certificates);
    // On success the import returns the number of certificates, so only a negative value is an
    // error.
    if (rv < 0) return Error(fmt::format("certificate: {}", ::gnutls_strerror(rv)));
    return {};
}

// The files as QUIC takes them.
Result<std::shared_ptr<const quic::ServerCredentials>> load_files(const TlsFiles& files) {
    // Names both files in each error, since a certificate and key that do not match cannot be
    // blamed on one of them.
    const auto failed = [&](Error error) {
        return std::move(error).context(fmt::format("{} with {}", files.certificate, files.key));
    };
    auto chain = read_text(files.certificate);
    if (!chain) return failed(std::move(chain).error());
    auto key = read_text(files.key);
    if (!key) return failed(std::move(key).error());
    if (auto decoded = chain_decodes(*chain); !decoded) return failed(std::move(decoded).error());
    auto loaded = quic::ServerCredentials::from_pem(*chain, *key);
    if (!loaded) return failed(std::move(loaded).error());
    return loaded;
}

// due() ends the current one's turn and starts the next one's, so this line and log_next() show
// the same moment.
void log_current(const SelfSignedPair& pair) {
    QM_INFO("serving WebTransport certificate sha256 {} (self-signed, current until {}, expires {})",
            sha256_hex(pair.current().sha256), rfc3339(pair.due()), rfc3339(pair.current().not_after));
}

void log_next(const SelfSignedPair& pair) {
    QM_INFO("next WebTransport certificate sha256 {} (self-signed, current from {}, expires {})",
            sha256_hex(pair.next().sha256), rfc3339(pair.due()), rfc3339(pair.next().not_after));
}

}  // namespace

WebTransportCertificates::WebTransportCertificates(std::shared_ptr<const quic::ServerCredentials> initial,
                                                   std::optional<TlsFiles> files, std::optional<SelfSignedPair> pair,
                                                   asio::io_context* main)
    : credentials_(std::move(initial)), files_(std::move(files)), pair_(std::move(pair)) {
    // Without a loop, as for certificates from files, there is no timer and wait_until() does
    // nothing.
    if (main != nullptr) rotation_.emplace(*main);
}

Result<std::unique_ptr<WebTransportCertificates>> WebTransportCertificates::for_config(const Config& config,
                                                                                      asio::io_context& main) {
    // WebTransport being off is a success that holds a null pointer, so callers must test the
    // pointer as well as the result.
    if (!config.webtransport_listen) return std::unique_ptr<WebTransportCertificates>();
    // Looked at before config.tls, so the self-signed option wins where both are set.
    if (config.webtransport_self_signed) return self_signed(main, Clock::now());
    if (!config.tls) return Error("WebTransport needs --tls-cert and --tls-key, or --webtransport-self-signed");
    return from_files(*config.tls);
}

Result<std::unique_ptr<WebTransportCertificates>> WebTransportCertificates::from_files(TlsFiles files) {
    auto loaded = load_files(files);
    if (!loaded) return std::move(loaded).error().context("cannot load the WebTransport certificate");
    // The constructor is private, out of std::make_unique's reach.
    return std::unique_ptr<WebTransportCertificates>(
        new WebTransportCertificates(std::move(*loaded), std::move(files), std::nullopt, nullptr));
}

Result<std::unique_ptr<WebTransportCertificates>> WebTransportCertificates::self_signed(asio::io_context& main,
                                                                                       Clock::time_point now) {
    auto pair = SelfSignedPair::make(now);
    if (!pair) return std::move(pair).error().context("cannot make the self-signed WebTransport certificate");
    auto loaded = credentials_of(pair->current());
    if (!loaded) return std::move(loaded).error();
    log_current(*pair);
    log_next(*pair);
    // Read now, because the pair is moved into the object below.
    const auto due = pair->due();
    std::unique_ptr<WebTransportCertificates> made(
        new WebTransportCertificates(std::move(*loaded), std::nullopt, std::move(*pair), &main));
    // Set only once the object is on the heap at its final address, as the timer's handler keeps
    // `this`.
    made->wait_until(due);
    return made;
}

Result<void> WebTransportCertificates::reload() {
    // A self-signed pair has no files, so a reload succeeds and changes nothing.
    if (!files_) return {};
    auto loaded = load_files(*files_);
    if (!loaded) return std::move(loaded).error();
    credentials_.replace(std::move(*loaded));
    return {};
}

std::optional<std::string> WebTransportCertificates::hashes_json() const {
    if (!pair_) return std::nullopt;
    return certificate_hashes_json(*pair_);
}

void WebTransportCertificates::rotate(Clock::time_point now) {
    if (!pair_) return;
    // Tried on a copy, so that a failure leaves the hashes served and the
    // credentials in use as they were.
    SelfSignedPair rotated = *pair_;
    auto loaded = [&]() -> Result<std::shared_ptr<const quic::ServerCredentials>> {
        // Only failure matters here. Whether the current one was made anew makes no difference, as
        // credentials are loaded from rotated.current() in both cases.
        if (auto turned = rotated.rotate(now); !turned)
            return std::move(turned).error().context("cannot make the next self-signed WebTransport certificate");
        return credentials_of(rotated.current());
    }();
    if (!loaded) {
        QM_WARN("keeping the current WebTransport certificate, trying again in {} s: {}",
                std::chrono::seconds(ROTATION_RETRY).count(), loaded.error().one_line());
        // pair_ is untouched, so the retry starts from the same pair but with a later `now`, from
        // which the new certificate's validity and the next due time are counted.
        wait_until(now + ROTATION_RETRY);
        return;
    }
    // The new pair and its credentials both exist by now, so the certificate served and the hashes
    // published change together.
    credentials_.replace(std::move(*loaded));
    pair_ = std::move(rotated);
    log_current(*pair_);
    log_next(*pair_);
    wait_until(pair_->due());
}

void WebTransportCertificates::wait_until(Clock::time_point when) {
    if (!rotation_) return;
    // The timer follows the system clock, the one certificates expire by, so a clock that jumps
    // ahead brings the rotation forward. Setting a new time cancels a wait still pending.
    rotation_->expires_at(when);
    rotation_->async_wait([this](const error_code& ec) {
        // A cancelled wait also comes here, even after the timer was destroyed along with this
        // object, so nothing of `this` may be touched before the check.
        if (ec) return;
        // Uses the time it is now and not `when`, as the timer may fire late and the new validity
        // starts from this value.
        rotate(Clock::now());
    });
}

}  // namespace qm
