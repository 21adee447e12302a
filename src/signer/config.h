// The signer's configuration file and the assembly of a Service from it:
// database, key backend, escrow store, operator requests, registry
// allocator or registry roots, and the listeners. Secrets never stand in
// the file: the database URL, the Vault token and the escrow container's
// shared-access signature are read from environment variables it names.
// Failures that concern key custody wrap kErrCustodyFloor (exit code 2).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/passkey.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/client.h"
#include "signer/custody/contracts.h"
#include "signer/rpc/listener.h"
#include "signer/service.h"
#include "signer/tpm/kek.h"

namespace korvel::signer {

struct EscrowConfig {
  std::string dir;
  std::string container_url;
  std::string auth;
  std::string client_id;
  std::string sas_env;
};
BOOST_DESCRIBE_STRUCT(EscrowConfig, (), (dir, container_url, auth, client_id, sas_env))

struct TransitConfig {
  std::string addr;
  std::string token_env;
  std::string ca_file;
};
BOOST_DESCRIBE_STRUCT(TransitConfig, (), (addr, token_env, ca_file))

struct MTLSConfig {
  std::string addr;
  std::string cert;
  std::string key;
  std::string client_ca;
  // When set, the client certificate's DNS name must equal it.
  std::string client_name;
};
BOOST_DESCRIBE_STRUCT(MTLSConfig, (), (addr, cert, key, client_ca, client_name))

struct RegistryConfig {
  std::string root_pub;  // strict unpadded base64url
  std::vector<std::string> rollovers;
  std::vector<std::string> delegations;
};
BOOST_DESCRIBE_STRUCT(RegistryConfig, (), (root_pub, rollovers, delegations))

struct OperatorRequestsConfig {
  std::string vault_url;
  std::string secret;
  std::string client_id;
};
BOOST_DESCRIBE_STRUCT(OperatorRequestsConfig, (), (vault_url, secret, client_id))

struct FileConfig {
  std::string db_url_env;
  std::string controller_id;
  std::string backend;
  std::string state_dir;
  std::string pcr_map;
  std::string tpm;
  std::string tpm_path;
  std::string recovery_pub;  // standard base64
  auth::RP rp;
  EscrowConfig escrow;
  TransitConfig transit;
  std::string socket;
  std::string operator_socket;
  std::optional<MTLSConfig> mtls;
  std::optional<RegistryConfig> allocator;
  std::optional<RegistryConfig> registry;
  bool dnsauth = false;
  std::optional<OperatorRequestsConfig> operator_requests;

  Result<std::unique_ptr<Service>> Build(const Context& ctx) const;
  // The control listener (mutual TLS when mtls is set, else the local
  // socket) and the operator socket.
  Result<std::pair<Listener, Listener>> Listen() const;
  // The escrow store, or none when neither dir nor container_url is set.
  Result<std::shared_ptr<signer::EscrowStore>> EscrowStore() const;
  // The KEK handle for the ceremony verbs, with the recovery key bytes.
  Result<std::pair<std::shared_ptr<TPMKEK>, Bytes>> KEK() const;
  // Creates the TPM-sealed KEK (envelope backend; nothing otherwise).
  Status InitKEK() const;
  // True when the backend is "envelope" and kek.tpm exists in state_dir.
  bool KEKExists() const;

  Result<tpm::TPMOpener> opener() const;
  // The KEK handle and recovery key bytes; a PCR map that doesn't load is a
  // custody-floor error when floor_map is set.
  Result<std::pair<std::shared_ptr<TPMKEK>, Bytes>> kekParts(bool floor_map) const;
  // The transit backend's own HTTP client, or none (its default).
  Result<std::shared_ptr<net::HttpClient>> transitHTTP() const;
};
BOOST_DESCRIBE_STRUCT(FileConfig, (),
                      (db_url_env, controller_id, backend, state_dir, pcr_map, tpm, tpm_path,
                       recovery_pub, rp, escrow, transit, socket, operator_socket, mtls, allocator,
                       registry, dnsauth, operator_requests))

// Reads the file and decodes it leniently; no value is checked here.
Result<FileConfig> LoadConfig(const std::string& path);

}  // namespace korvel::signer

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::signer::FileConfig);
