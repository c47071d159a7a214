#pragma once
// The client profile that matches a running test server: its address, port and transport, its
// control-channel protection (a tls-crypt-v2 client key wrapped by the server key fixture), the data
// cipher it announces, the test PKI's CA, and either the client certificate or `auth-user-pass`
// (the password then comes from whoever starts the client, never from the profile).

#include <string>

#include "tests/peer/peer_options.hpp"

namespace corvane::peer {

// The tls-crypt-v2 client key file of the tests: a fixed client key wrapped by data_dir's server key.
std::string v2_client_key_file(const std::string& data_dir, const std::string& metadata = "");

// The profile for a client of a server with `options` listening on `port`. The client certificate is
// included unless the server authenticates by password alone (a user set, no certificate required).
std::string client_profile_for(const PeerOptions& options, unsigned short port);

// Writes client_profile_for to `path` with mode 0600 (it holds a private key). Throws
// std::runtime_error when the file cannot be written.
void write_client_profile(const std::string& path, const PeerOptions& options, unsigned short port);

}  // namespace corvane::peer
