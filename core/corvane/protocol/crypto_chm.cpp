/*
 * Emits the OpenSSL code of the CBC+HMAC templates that the header declares extern.
 */
#include "core/corvane/protocol/crypto_chm.hpp"

namespace corvane {

template class EncryptCHM<OpenSSLCryptoAPI>;
template class DecryptCHM<OpenSSLCryptoAPI>;
template class CryptoCHM<OpenSSLCryptoAPI>;
template class CryptoContextCHM<OpenSSLCryptoAPI>;

}  // namespace corvane
