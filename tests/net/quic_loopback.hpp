/*
 * Runs server and clients through callbacks on a shared io_context, so a connection advances while
 * run_until turns that context. Loopback makes a certificate, turns it into credentials and opens
 * an endpoint that asks an Accepted about incoming connections. connect() adds a client that
 * reports to the caller's Heard, while Accepted makes the server's Heard for the same connection,
 * and tests compare the two. Callbacks write into a Heard by reference, so it has to outlive the
 * connection that reports to it.
 */
#pragma once

// A QUIC endpoint and the test kit's client on loopback, on one io_context,
// with events that record what each side heard.

#include "testkit/quic_client.hpp"
#include "transport/quic/endpoint.hpp"
#include "transport/quic/stream_send_buffer.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qm::quic_test {

using Bytes = std::vector<std::uint8_t>;

// An ECDSA P-256 certificate for localhost, self-signed, made with GnuTLS.
struct Pem {
    std::string chain;
    std::string key;
};

// One helper serves certificate and key, since the exporter is a parameter. GnuTLS allocates the
// buffer, so the text is copied out before gnutls_free; a failed export gives an empty string.
inline std::string exported(int (*export2)(void*, gnutls_x509_crt_fmt_t, gnutls_datum_t*), void* object) {
    gnutls_datum_t out{};
    if (export2(object, GNUTLS_X509_FMT_PEM, &out) < 0) return {};
    std::string text(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
    return text;
}

// The key is generated anew on each call, so two certificates differ in their hash even when their
// serials are equal.
inline Pem make_certificate(unsigned serial) {
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    gnutls_x509_privkey_init(&key);
    gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    gnutls_x509_crt_init(&crt);
    gnutls_x509_crt_set_version(crt, 3);
    // The serial is the raw memory of the unsigned: on a little-endian machine 1 goes in as the
    // bytes 01 00 00 00.
    gnutls_x509_crt_set_serial(crt, &serial, sizeof serial);
    const std::time_t now = std::time(nullptr);
    gnutls_x509_crt_set_activation_time(crt, now - 60);
    gnutls_x509_crt_set_expiration_time(crt, now + 13 * 24 * 3600);
    // 9 is the length of "localhost" without its terminating zero.
    gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "localhost", 9);
    gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "localhost", 9, GNUTLS_FSAN_SET);
    gnutls_x509_crt_set_key(crt, key);
    // Signing comes after the setters because the signature covers what they set; crt stands as
    // its own issuer.
    gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
    Pem pem{exported(reinterpret_cast<int (*)(void*, gnutls_x509_crt_fmt_t, gnutls_datum_t*)>(gnutls_x509_crt_export2), crt),
            exported(reinterpret_cast<int (*)(void*, gnutls_x509_crt_fmt_t, gnutls_datum_t*)>(gnutls_x509_privkey_export2), key)};
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
    return pem;
}


// A failure is recorded with EXPECT and gives null, because gtest's ASSERT macros cannot be used
// in a function that returns a value.
inline std::shared_ptr<const quic::ServerCredentials> from_pem(const Pem& pem) {
    auto made = quic::ServerCredentials::from_pem(pem.chain, pem.key);
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().one_line());
    return made.ok() ? *made : nullptr;
}

inline std::shared_ptr<const quic::ServerCredentials> make_credentials(unsigned serial) {
    return from_pem(make_certificate(serial));
}

// The i >> 8 term makes each 256-byte block differ from the one before. With seed 4, byte 0 is 4
// and byte 256 is 4 + 1792 + 1, which is 5 modulo 256; without the term both would be 4, and
// swapped blocks would go unnoticed.
inline Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    return out;
}

// What one side heard. `echo_datagrams` sends each datagram straight back
// from inside the callback, as a relay under test would.
struct Heard final : quic::ConnectionEvents {
    // Set by accept() on the server and by connect() on the client, and null again after closed(),
    // so that an echo is not sent on an ended connection.
    quic::Connection* connection = nullptr;
    bool echo_datagrams = false;
    bool handshake = false;
    std::map<quic::StreamId, Bytes> streams;
    std::set<quic::StreamId> fins;
    std::vector<Bytes> datagrams;
    std::vector<std::pair<quic::StreamId, std::uint64_t>> resets;
    int writable_calls = 0;
    std::vector<SocketAddress> paths;
    // Empty while the connection is open; closed() fills it, with an error or a plain success.
    std::optional<Result<void>> outcome;
    int closed_calls = 0;

    void handshake_done() override { handshake = true; }
    void stream_data(quic::StreamId id, std::uint64_t offset, std::span<const std::uint8_t> data, bool fin) override {
        // operator[] makes the entry, so a stream that ends without data still appears, empty.
        // Data must continue where the last piece ended: after 3 bytes at offset 0 the next offset
        // is 3.
        Bytes& bytes = streams[id];
        EXPECT_EQ(offset, bytes.size()) << "stream " << id << " out of order";
        bytes.insert(bytes.end(), data.begin(), data.end());
        if (fin) fins.insert(id);
    }
    void stream_reset(quic::StreamId id, std::uint64_t app_error) override { resets.emplace_back(id, app_error); }
    void datagram(std::span<const std::uint8_t> payload) override {
        datagrams.emplace_back(payload.begin(), payload.end());
        if (echo_datagrams && connection != nullptr) {
            const std::span<const std::uint8_t> part = payload;
            EXPECT_EQ(connection->send_datagram(std::span(&part, 1)), quic::DatagramSent::sent);
        }
    }
    void writable() override { ++writable_calls; }
    void path_changed(const SocketAddress& peer) override { paths.push_back(peer); }
    void closed(Result<void> result) override {
        ++closed_calls;
        outcome = std::move(result);
        connection = nullptr;
    }
};

// The server side's acceptor: a Heard for each connection, or a refusal.
struct Accepted final : quic::Acceptor {
    bool refuse = false;
    bool echo_datagrams = false;
    int asked = 0;
    std::vector<std::unique_ptr<Heard>> heard;

    quic::ConnectionEvents* accept(quic::Connection& connection) override {
        ++asked;
        if (refuse) return nullptr;
        // Held by unique_ptr because the endpoint keeps the raw pointer returned below, which must
        // stay valid when the vector grows.
        auto& events = *heard.emplace_back(std::make_unique<Heard>());
        events.connection = &connection;
        events.echo_datagrams = echo_datagrams;
        return &events;
    }
    Heard* last() { return heard.empty() ? nullptr : heard.back().get(); }
};

// Runs `context` until `done()` holds or `limit` passes; whether it held.
inline bool run_until(asio::io_context& context, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // An io_context that ran out of work stays stopped, and run_one_for would return at once
        // without running anything.
        if (context.stopped()) context.restart();
        // The short slice brings the loop back to done() and the deadline even when no handler
        // runs.
        context.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
}

// One endpoint on 127.0.0.1 (a port of the kernel's choice) and clients of it.
struct Loopback {
    asio::io_context context;
    Pem first_pem = make_certificate(1);
    std::shared_ptr<const quic::ServerCredentials> first = from_pem(first_pem);
    quic::CurrentCredentials credentials{first};
    // Declared before the endpoint, as are the context and credentials, so that the endpoint is
    // destroyed first while what it refers to still exists.
    Accepted accepted;
    std::unique_ptr<quic::Endpoint> endpoint;

    explicit Loopback(std::chrono::milliseconds idle = std::chrono::seconds(30),
                      std::chrono::milliseconds handshake = std::chrono::seconds(10)) {
        quic::EndpointSettings settings;
        settings.listen = *SocketAddress::parse("127.0.0.1:0");
        settings.idle_timeout = idle;
        settings.handshake_timeout = handshake;
        settings.credentials = &credentials;
        auto opened = quic::Endpoint::open(context, settings, accepted);
        EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().one_line());
        if (opened.ok()) {
            endpoint = std::move(*opened);
            endpoint->start();
        }
    }

    testkit::QuicClientOptions options(std::chrono::milliseconds idle = std::chrono::seconds(30)) const {
        testkit::QuicClientOptions out;
        out.server = endpoint->local_address();
        out.idle_timeout = idle;
        return out;
    }

    // A client of this endpoint with its handshake done on both sides.
    std::unique_ptr<testkit::QuicClient> connect(Heard& heard, testkit::QuicClientOptions opts) {
        auto client = testkit::QuicClient::connect(context, opts, heard);
        EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().one_line());
        if (!client.ok()) return nullptr;
        heard.connection = client->get();
        // Counted before the context runs again, so the wait recognises this client's server side:
        // with one connection already accepted, it needs a second. An early outcome also ends the
        // wait, which reports a failed handshake without sitting out the limit.
        const std::size_t before = accepted.heard.size();
        EXPECT_TRUE(run_until(context, [&] {
            return heard.outcome || (heard.handshake && accepted.heard.size() > before && accepted.last()->handshake);
        }));
        EXPECT_FALSE(heard.outcome.has_value()) << "the client's connection ended: "
                                                << (heard.outcome && !heard.outcome->ok() ? heard.outcome->error().one_line() : "");
        return std::move(*client);
    }
    std::unique_ptr<testkit::QuicClient> connect(Heard& heard) { return connect(heard, options()); }
};

}  // namespace qm::quic_test
