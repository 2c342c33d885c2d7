/*
 * Makes one trial connection to an MQTT broker and puts what goes wrong into a sentence, with an
 * empty string for nothing to report. The entry point first connects over TCP, going through the
 * resolved addresses in turn, and is done there if that fails or the address is plain. For TLS the
 * same connected descriptor goes on to a handshake that does not stop at a bad certificate, so
 * that the verdict can be read afterwards and joined to a remedy. No MQTT packet is sent.
 */
#include "tools/mqtt/broker_check.h"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

namespace tools::mqtt {

namespace {

// Owns one descriptor, with -1 for none. The destructor closes it on whichever way out is taken, a
// `continue` in the address loop included.
struct Socket {
    int descriptor = -1;
    ~Socket()
    {
        if (descriptor >= 0)
            ::close(descriptor);
    }
};

// A connected socket in `socket`, or why there is none.
std::string connectTo(const MqttAddress& address, std::chrono::milliseconds limit, Socket& socket)
{
    // The family stays 0 (AF_UNSPEC), so both IPv4 and IPv6 addresses come back; the socket type
    // keeps the list from repeating each address for datagrams.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(address.port);
    if (const int failed = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); failed != 0)
        return "the name " + address.host + " is not known (" + gai_strerror(failed) + ")";
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
    // Stands only if no attempt gets as far as a reason of its own; after that each failure
    // overwrites it, and the last one is told.
    std::string why = "no address of " + address.host + " to connect to";
    for (const addrinfo* each = found; each != nullptr; each = each->ai_next) {
        Socket attempt;
        attempt.descriptor = ::socket(each->ai_family, each->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (attempt.descriptor < 0)
            continue;
        // The socket does not block, so EINPROGRESS is the normal start of a connection and not a
        // failure.
        if (::connect(attempt.descriptor, each->ai_addr, each->ai_addrlen) != 0 && errno != EINPROGRESS) {
            why = std::strerror(errno);
            continue;
        }
        pollfd ready{attempt.descriptor, POLLOUT, 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) {
            why = "no answer within " + std::to_string(limit.count()) + " ms";
            continue;
        }
        // poll() reports a refused connection as ready too; only SO_ERROR tells whether it was
        // made.
        int error = 0;
        socklen_t size = sizeof error;
        getsockopt(attempt.descriptor, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) {
            why = std::strerror(error);
            continue;
        }
        // The handshake waits, with a bound of its own.
        fcntl(attempt.descriptor, F_SETFL, fcntl(attempt.descriptor, F_GETFL) & ~O_NONBLOCK);
        // Whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 µs. It bounds
        // each single receive or send.
        timeval bound{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
        setsockopt(attempt.descriptor, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        setsockopt(attempt.descriptor, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        socket.descriptor = attempt.descriptor;
        // Ownership has passed to the caller's `socket`; without this the destructor of `attempt`
        // would close the descriptor just handed over.
        attempt.descriptor = -1;
        return {};
    }
    // The reason is set inside a longer sentence, so "Connection refused" becomes "connection
    // refused".
    why.front() = static_cast<char>(std::tolower(static_cast<unsigned char>(why.front())));
    return why;
}

// What to do about a certificate that failed `code`.
std::string remedy(long code, const MqttAddress& address, bool ownCa)
{
    // Issuer and signature failures share one cause, the wrong CA, so the advice turns on where
    // the CA came from: the user's own file or the system's store.
    switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        return ownCa ? "the --mqtt-ca file is not the CA that signed the broker's certificate; give that one"
                     : "no CA of the system's store signed it; give the broker's CA with --mqtt-ca FILE";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return "it is not made out to " + address.host + "; reach the broker by a name its certificate holds";
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return "check this box's clock, or renew the broker's certificate";
    default:
        return "the broker's certificate is not one bench-host can trust";
    }
}

// Runs the handshake on a connected descriptor and returns the refusal with its remedy, or
// nothing. The expected name and the CAs must be in place before SSL_connect, because the
// certificate is checked against them during the handshake.
std::string certificateTrouble(const MqttAddress& address, const std::string& caFile, int descriptor)
{
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!context)
        return {};
    const bool loaded = caFile.empty() ? SSL_CTX_set_default_verify_paths(context.get()) == 1
                                       : SSL_CTX_load_verify_locations(context.get(), caFile.c_str(), nullptr) == 1;
    if (!loaded)
        return caFile.empty() ? "the system's CA store cannot be read" : caFile + " holds no CA certificate";
    // The handshake completes whatever the certificate; its verdict is
    // read after.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    const std::unique_ptr<SSL, decltype(&SSL_free)> session(SSL_new(context.get()), SSL_free);
    if (!session)
        return {};
    in6_addr numeric{};
    // Only the return values count; the buffer is an in6_addr because it has room for either
    // family.
    const bool isAddress = inet_pton(AF_INET, address.host.c_str(), &numeric) == 1 ||
                           inet_pton(AF_INET6, address.host.c_str(), &numeric) == 1;
    X509_VERIFY_PARAM* checks = SSL_get0_param(session.get());
    if (isAddress)
        X509_VERIFY_PARAM_set1_ip_asc(checks, address.host.c_str());
    else {
        X509_VERIFY_PARAM_set1_host(checks, address.host.c_str(), 0);
        SSL_set_tlsext_host_name(session.get(), address.host.c_str());
    }
    // The session only borrows the descriptor: freeing it leaves the closing to the caller's
    // Socket.
    SSL_set_fd(session.get(), descriptor);
    // A bad certificate does not end up here, since verification does not stop the handshake; what
    // fails here is the protocol or the connection.
    if (SSL_connect(session.get()) != 1) {
        const unsigned long error = ERR_get_error();
        // OpenSSL's error queue belongs to the thread, so leftovers could be taken for the cause
        // of a later failure.
        ERR_clear_error();
        char words[256] = {};
        ERR_error_string_n(error, words, sizeof words);
        return error == 0 ? "the TLS handshake failed: it does not speak TLS on that port, or closed the connection"
                          : std::string("the TLS handshake failed: ") + words;
    }
    const long verdict = SSL_get_verify_result(session.get());
    SSL_shutdown(session.get());
    if (verdict == X509_V_OK)
        return {};
    return std::string("the broker's certificate is refused: ") + X509_verify_cert_error_string(verdict) + "; " +
           remedy(verdict, address, !caFile.empty());
}

}  // namespace

std::string brokerTrouble(const MqttAddress& address, const std::string& caFile, std::chrono::milliseconds limit)
{
    Socket socket;
    if (std::string why = connectTo(address, limit, socket); !why.empty())
        return why;
    if (!address.tls)
        return {};
    return certificateTrouble(address, caFile, socket.descriptor);
}

}  // namespace tools::mqtt
