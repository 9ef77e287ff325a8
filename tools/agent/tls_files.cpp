// The TLS files, loaded once at the start as the connection will load
// them: a file that cannot be read or a key that does not fit its
// certificate is a bad option, not a reason to try the broker forever.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>

#include "mqtt_link.h"

namespace agent {

namespace {

std::string TlsReason()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "not a PEM file of that kind";
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace

bool CheckTlsFiles(const AgentOptions &options, std::string *error)
{
    if (!options.broker.tls)
        return true;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!context) {
        *error = "TLS: cannot make a context: " + TlsReason();
        return false;
    }
    ERR_clear_error();
    if (!options.cafile.empty() && SSL_CTX_load_verify_locations(context.get(), options.cafile.c_str(), nullptr) != 1) {
        *error = "--cafile: cannot load the CA's certificate: " + TlsReason();
        return false;
    }
    if (options.cert.empty())
        return true;
    if (SSL_CTX_use_certificate_chain_file(context.get(), options.cert.c_str()) != 1) {
        *error = "--cert: cannot load the client certificate: " + TlsReason();
        return false;
    }
    if (SSL_CTX_use_PrivateKey_file(context.get(), options.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        *error = "--key: cannot load the client key: " + TlsReason();
        return false;
    }
    if (SSL_CTX_check_private_key(context.get()) != 1) {
        *error = "--key does not fit the certificate of --cert";
        ERR_clear_error();
        return false;
    }
    return true;
}

}  // namespace agent
