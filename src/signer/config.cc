/*
 * Turns the signer's JSON config into running parts: the service with its database, key backend
 * and escrow store, and the control and operator listeners. Build first settles the backend,
 * through transitHTTP or through KEK and EscrowStore, and then adds the optional operator requests
 * and the allocator or registry roots. KEK and InitKEK share kekParts and differ in how a bad PCR
 * map is reported. Settings that would weaken key custody fail with the custody floor error, other
 * mistakes with a plain one. Secrets such as the database URL, the transit token and the SAS are
 * read from environment variables that the config only names.
 */
#include "signer/config.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/url/parse.hpp>
#include <cstdlib>

#include "base/encoding.h"
#include "base/file.h"
#include "base/gotext.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "crypto/pem.h"
#include "signer/custody/errors.h"
#include "signer/custody/records.h"
#include "signer/envelope/envelope.h"
#include "signer/escrow/azure_endpoints.h"
#include "signer/escrow/blob_escrow.h"
#include "signer/escrow/file_escrow.h"
#include "signer/escrow/imds_token.h"
#include "signer/operator/key_vault_requests.h"
#include "signer/rpc/listener.h"
#include "signer/transit/transit.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::signer::FileConfig);

namespace korvel::signer {

namespace {

// An empty name, an unset variable and an empty one all give "", so callers need a single
// emptiness check.
std::string Getenv(const std::string& name) {
  const char* v = name.empty() ? nullptr : std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

// The prefix names the config key, since a bare base64 error wouldn't tell the operator which
// setting is wrong.
Result<Bytes> RecoveryPub(const std::string& text) {
  auto b = json::detail::DecodeStdBase64(text);
  if (!b) return Fail(Error::Prefix("signer: recovery_pub", b.error()));
  return std::move(*b);
}

// The registry root's chain as configured: each entry kept as the bytes of
// its text, in file order.
std::vector<Bytes> AsBytesList(const std::vector<std::string>& texts) {
  std::vector<Bytes> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(ToBytes(t));
  return out;
}

// The container URL's shape before the store is made: a host, one
// container path, no query.
Status CheckContainerURL(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  // A URL that doesn't parse leaves the path empty. The slashes are then trimmed at both ends, so
  // "/escrow/" counts as "escrow", while "/" becomes empty and is refused as naming no container.
  std::string_view path = u ? std::string_view(u->encoded_path()) : std::string_view();
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  if (!u || u->host().empty() || path.empty() || u->has_query())
    return Fail(fmt::format("signer: escrow.container_url {} isn't https://<account>{}/<container>",
                            Quote(url), Azure().blob_host_suffix));
  return Ok();
}

}  // namespace

// A file that can't be read and text that doesn't parse both come back as errors. The values
// themselves are checked later, by the methods that use them.
Result<FileConfig> LoadConfig(const std::string& path) {
  std::string text = KORVEL_TRY(ReadFile(path));
  FileConfig cfg;
  KORVEL_TRY(json::Unmarshal(text, &cfg));
  return cfg;
}

// An empty setting means the device. tpm_path is used for the simulator only, and a build without
// the simulator refuses that choice as a custody failure.
Result<tpm::TPMOpener> FileConfig::opener() const {
  if (tpm.empty() || tpm == "device") return tpm::DeviceOpener();
  if (tpm == "simulator") {
    if (!tpm::SimulatorBuilt())
      return Fail(CustodyFloor("the TPM simulator is only in -tags tpmsim test builds"));
    return tpm::OpenerForTcti(tpm_path);
  }
  return Fail(fmt::format("signer: unknown tpm {}", Quote(tpm)));
}

// Checks the address in every case, but makes a client only when a private CA is configured.
// Otherwise it answers a null pointer, which Build hands on to the Transit backend.
Result<std::shared_ptr<net::HttpClient>> FileConfig::transitHTTP() const {
  auto u = boost::urls::parse_uri(transit.addr);
  std::string scheme = u ? std::string(u->scheme()) : "";
  std::string host = u ? std::string(u->host_address()) : "";
  if (!u || (scheme != "https" && scheme != "http") || host.empty())
    return Fail(CustodyFloor(
        fmt::format("transit.addr {} isn't http(s)://host:port", Quote(transit.addr))));
  if (scheme == "http") {
    // Only an address, never a name: a name could resolve anywhere.
    bool loopback = false;
    if (u->host_type() == boost::urls::host_type::ipv4 ||
        u->host_type() == boost::urls::host_type::ipv6) {
      auto ip = IPAddr::Parse(host);
      loopback = ip && ip->IsLoopback();
    }
    if (!loopback)
      return Fail(CustodyFloor(fmt::format(
          "transit.addr {} is plain http to a host that isn't a loopback IP: use https (and "
          "transit.ca_file for a private CA)",
          Quote(transit.addr))));
  }
  if (transit.ca_file.empty()) return std::shared_ptr<net::HttpClient>();
  // Over plain http the CA would have no effect, so this combination is refused and not silently
  // ignored.
  if (scheme != "https")
    return Fail(CustodyFloor(
        fmt::format("transit.ca_file is set but transit.addr {} isn't https://host:port",
                    Quote(transit.addr))));
  auto pem = ReadFile(transit.ca_file);
  // Wrapping keeps the reading error in the text while callers can still recognise the failure as
  // kErrCustodyFloor.
  if (!pem)
    return Fail(Error::Wrapped(
        fmt::format("{}: transit.ca_file: {}", kErrCustodyFloor.text(), pem.error().text()),
        kErrCustodyFloor));
  if (crypto::CountPEMCertificates(*pem) == 0)
    return Fail(
        CustodyFloor(fmt::format("transit.ca_file {} holds no PEM certificate", transit.ca_file)));
  // The backend's own client options (15 s, answers cut at 1 MiB), trusting
  // only the private CA.
  net::ClientOptions opts = TransitClientOptions();
  opts.tls.ca_pem = *pem;
  return std::make_shared<net::HttpClient>(std::move(opts));
}

// Has three outcomes: a store, an error, or a null pointer when neither dir nor container_url is
// set. Build passes the null on to the envelope backend as it is.
Result<std::shared_ptr<signer::EscrowStore>> FileConfig::EscrowStore() const {
  if (!escrow.dir.empty() && !escrow.container_url.empty())
    return Fail("signer: escrow names both dir and container_url");
  if (!escrow.dir.empty()) return std::shared_ptr<signer::EscrowStore>(new FileEscrow(escrow.dir));
  if (escrow.container_url.empty()) return std::shared_ptr<signer::EscrowStore>();
  KORVEL_TRY(CheckContainerURL(escrow.container_url));
  if (escrow.auth == "managed-identity") {
    // The managed identity sends a bearer token with its requests, which over plain http could be
    // read on the way.
    if (!escrow.container_url.starts_with("https:"))
      return Fail("signer: escrow.container_url must be https for a bearer token");
    if (!escrow.sas_env.empty())
      return Fail("signer: escrow.auth managed-identity takes no sas_env");
    return std::shared_ptr<signer::EscrowStore>(
        new AzureBlobEscrow(escrow.container_url, std::make_shared<IMDSToken>(escrow.client_id)));
  }
  // An empty auth means sas. Settings that belong to the other method are refused in both
  // branches, so a half-changed config fails at start.
  if (escrow.auth == "sas" || escrow.auth.empty()) {
    std::string sas = Getenv(escrow.sas_env);
    if (escrow.sas_env.empty() || sas.empty())
      return Fail(
          fmt::format("signer: escrow.auth sas needs sas_env naming a set variable ({} is empty)",
                      Quote(escrow.sas_env)));
    if (!escrow.client_id.empty())
      return Fail("signer: escrow.client_id is for auth managed-identity");
    return std::shared_ptr<signer::EscrowStore>(new AzureBlobEscrow(escrow.container_url, sas));
  }
  return Fail(fmt::format("signer: escrow.auth {} (sas | managed-identity)", Quote(escrow.auth)));
}

Result<std::unique_ptr<Service>> FileConfig::Build(const Context& ctx) const {
  if (db_url_env.empty()) return Fail("signer: db_url_env is unset");
  std::string url = Getenv(db_url_env);
  if (url.empty()) return Fail(fmt::format("signer: {} is unset", db_url_env));
  auto db = std::make_shared<store::Store>(KORVEL_TRY(store::Store::Open(ctx, url, {})));
  auto s = std::make_unique<Service>();
  s->DB = db;
  s->Cfg = {.ControllerID = controller_id, .DNSAuth = dnsauth, .RP = rp};
  // The records hold a bare pointer to the store, and Transit below gets a bare pointer to the
  // records. The service owns both through DB and Records, which must therefore live as long as
  // the backend.
  auto records = std::make_shared<StoreRecords>(db.get());
  records->Known = s->Known;
  s->Records = records;
  if (backend == "transit") {
    std::shared_ptr<net::HttpClient> http = KORVEL_TRY(transitHTTP());
    s->Backend =
        std::make_shared<Transit>(transit.addr, "", Getenv(transit.token_env), records.get(), http);
  } else if (backend == "envelope") {
    auto [kek, recovery] = KORVEL_TRY(KEK());
    std::shared_ptr<signer::EscrowStore> store = KORVEL_TRY(EscrowStore());
    auto env = std::make_shared<Envelope>();
    env->KEK = kek;
    env->Records = records;
    env->Escrow = store;
    env->RecoveryPub = recovery;
    s->Backend = env;
    // The same object is both backend and sealer. The transit branch sets no sealer.
    s->Sealer = env;
  } else {
    return Fail(CustodyFloor(
        fmt::format("backend {} (release builds have envelope and transit only)", Quote(backend))));
  }
  if (operator_requests) {
    s->OperatorRequests = std::make_shared<KeyVaultRequests>(KORVEL_TRY(NewKeyVaultRequests(
        operator_requests->vault_url, operator_requests->secret, operator_requests->client_id)));
  }
  if (allocator) {
    auto root = B64UrlDecode(allocator->root_pub);
    if (!root) return Fail("signer config: allocator.root_pub isn't base64url");
    s->Cfg.Allocator = true;
    s->Alloc = AllocatorState{.Root = {.Alg = "ed25519", .Raw = *root},
                              .Rollovers = AsBytesList(allocator->rollovers),
                              .Delegations = AsBytesList(allocator->delegations),
                              .Dir = state_dir};
  }
  if (registry) {
    // A config with both sections is refused, so the two sets of root data can't disagree.
    if (allocator)
      return Fail(
          "signer config: registry is for a signer that isn't the allocator (the allocator holds "
          "the root)");
    auto root = B64UrlDecode(registry->root_pub);
    // An Ed25519 public key is 32 bytes, so valid base64url of any other length is refused here.
    if (!root || root->size() != 32)
      return Fail("signer config: registry.root_pub must be a base64url Ed25519 public key");
    s->Registry = RegistryRoots{.Root = {.Alg = "ed25519", .Raw = *root},
                                .Rollovers = AsBytesList(registry->rollovers),
                                .Delegations = AsBytesList(registry->delegations)};
  }
  return s;
}

// Opens the control listener first, over mTLS if that section is present and otherwise on the unix
// socket, then the operator socket. The caller gets both or neither.
Result<std::pair<Listener, Listener>> FileConfig::Listen() const {
  std::optional<Listener> control;
  if (mtls) {
    auto cert = ReadFile(mtls->cert);
    if (!cert) return Fail(cert.error());
    auto key = ReadFile(mtls->key);
    if (!key) return Fail(key.error());
    auto ca = ReadFile(mtls->client_ca);
    if (!ca) return Fail(ca.error());
    if (crypto::CountPEMCertificates(*ca) == 0) return Fail("signer: no client CA");
    std::optional<std::string> name;
    // An empty client_name becomes no name at all, so ListenMTLS isn't asked to match an empty
    // string.
    if (!mtls->client_name.empty()) name = mtls->client_name;
    control = KORVEL_TRY(
        ListenMTLS(mtls->addr, *ca, ServerCert{.chain_pem = *cert, .key_pem = *key}, name));
  } else {
    if (socket.empty()) return Fail("signer: no socket or mtls listener configured");
    control = KORVEL_TRY(ListenUnix(socket, kControlSocketMode));
  }
  std::string op = operator_socket;
  // Without an explicit path the socket goes into state_dir, so "/run/s" gives
  // "/run/s/operator.sock". With no state_dir the path is relative to the working directory.
  if (op.empty()) op = state_dir.empty() ? "operator.sock" : state_dir + "/operator.sock";
  auto oper = ListenUnix(op, kOperatorSocketMode);
  if (!oper) {
    // The control listener is already open at this point and has to be closed before the error is
    // returned.
    control->Close();
    return Fail(oper.error());
  }
  return std::pair{std::move(*control), std::move(*oper)};
}

Result<std::pair<std::shared_ptr<TPMKEK>, Bytes>> FileConfig::KEK() const {
  if (backend != "envelope") return Fail("signer: the KEK is the envelope backend's");
  return kekParts(/*floor_map=*/true);
}

// Gathers what a TPMKEK needs without touching its state: Open and Map are set and Dir is
// state_dir, but nothing is made or unsealed yet. With floor_map a bad PCR map is reported as a
// custody floor failure, otherwise as its own error.
Result<std::pair<std::shared_ptr<TPMKEK>, Bytes>> FileConfig::kekParts(bool floor_map) const {
  tpm::TPMOpener open = KORVEL_TRY(opener());
  auto map = LoadPCRMap(pcr_map);
  if (!map && floor_map)
    return Fail(
        Error::Wrapped(fmt::format("{}: pcr map: {}", kErrCustodyFloor.text(), map.error().text()),
                       kErrCustodyFloor));
  if (!map) return Fail(map.error());
  Bytes recovery = KORVEL_TRY(RecoveryPub(recovery_pub));
  auto kek = std::make_shared<TPMKEK>();
  kek->Open = std::move(open);
  kek->Map = std::move(*map);
  kek->Dir = state_dir;
  return std::pair{kek, std::move(recovery)};
}

// Makes the KEK under the configured recovery key. For another backend there is nothing to make,
// so it succeeds at once and callers needn't ask which backend is in use.
Status FileConfig::InitKEK() const {
  if (backend != "envelope") return Ok();
  // Here every failure is the plain one: making the KEK is no custody check.
  auto [kek, recovery] = KORVEL_TRY(kekParts(/*floor_map=*/false));
  return kek->Init(recovery);
}

// Only looks for the file and doesn't open it, so true doesn't mean that the KEK unseals on this
// host. The path follows the same state_dir that kekParts gives the KEK as its Dir.
bool FileConfig::KEKExists() const {
  if (backend != "envelope") return false;
  struct stat st;
  return ::stat((state_dir.empty() ? std::string("kek.tpm") : state_dir + "/kek.tpm").c_str(),
                &st) == 0;
}

}  // namespace korvel::signer
