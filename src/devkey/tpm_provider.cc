#include "devkey/tpm_provider.h"

#include <sys/stat.h>
#include <tss2/tss2_mu.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "base/file.h"
#include "signer/tpm/esys.h"
#include "signer/tpm/tpm_ops.h"

namespace korvel::devkey {

namespace tpm_provider {

using signer::EsysPtr;
using signer::FlushOnExit;

constexpr size_t kCoord = 32;
constexpr std::string_view kFileMagic = "KDK1";
constexpr std::string_view kFileSuffix = ".tpmkey";
// The public blob's header: the P-256 ECDSA public magic "ECS1" and the
// coordinate size, both little-endian.
constexpr uint8_t kPublicHeader[8] = {'E', 'C', 'S', '1', kCoord, 0, 0, 0};

bool validName(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.size() > 200) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// The TPM's sign-only P-256 key template: made inside the TPM, bound to it
// and to its parent, used with an empty password.
TPM2B_PUBLIC signingTemplate() {
  TPM2B_PUBLIC in{};
  TPMT_PUBLIC& p = in.publicArea;
  p.type = TPM2_ALG_ECC;
  p.nameAlg = TPM2_ALG_SHA256;
  p.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                       TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                       TPMA_OBJECT_SIGN_ENCRYPT;
  p.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_NULL;
  p.parameters.eccDetail.scheme.scheme = TPM2_ALG_ECDSA;
  p.parameters.eccDetail.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
  p.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
  p.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
  return in;
}

// A coordinate or signature half as exactly 32 big-endian bytes.
std::optional<Bytes> fixed32(const TPM2B_ECC_PARAMETER& v) {
  if (v.size > kCoord) return std::nullopt;
  Bytes out(kCoord - v.size, 0);
  out.insert(out.end(), v.buffer, v.buffer + v.size);
  return out;
}

// One open object: the provider (its channel) or a key.
struct Object {
  Handle prov = 0;  // a key's provider handle; 0 for a provider
  std::optional<signer::TPMChannel> channel;
  std::string name;
  bool finalized = false;
  uint32_t usage = 0;
  std::optional<uint32_t> export_policy;
  TPM2B_PUBLIC pub{};
  TPM2B_PRIVATE priv{};
};

class TPMProvider final : public Provider {
 public:
  TPMProvider(signer::TPMOpener open, std::string folder)
      : open_(std::move(open)), folder_(std::move(folder)) {}

  SecStatus OpenStorageProvider(Handle* prov, std::string_view) override {
    std::lock_guard lock(mu_);
    if (!open_) return kNteDeviceNotReady;
    Result<signer::TPMChannel> ch = open_();
    if (!ch) return kNteDeviceNotReady;
    Object o;
    o.channel = std::move(*ch);
    *prov = give(std::move(o));
    return 0;
  }

  SecStatus OpenKey(Handle prov, Handle* key, std::string_view name) override {
    std::lock_guard lock(mu_);
    if (!provider(prov)) return kNteInvalidHandle;
    if (!validName(name)) return kNteInvalidParameter;
    Result<std::string> file = ReadFile(path(name));
    if (!file) return IsNotExist(file.error()) ? kNteBadKeyset : kNteFail;
    Object o{.prov = prov, .name = std::string(name), .finalized = true};
    if (!parse(*file, o)) return kNteFail;
    *key = give(std::move(o));
    return 0;
  }

  SecStatus CreatePersistedKey(Handle prov, Handle* key, std::string_view alg,
                               std::string_view name) override {
    std::lock_guard lock(mu_);
    if (!provider(prov)) return kNteInvalidHandle;
    if (alg != kAlgP256) return kNteNotSupported;
    if (!validName(name)) return kNteInvalidParameter;
    *key = give(Object{.prov = prov, .name = std::string(name)});
    return 0;
  }

  SecStatus SetProperty(Handle obj, std::string_view prop, uint32_t value,
                        uint32_t flags) override {
    std::lock_guard lock(mu_);
    Object* o = keyObject(obj);
    if (!o) return kNteInvalidHandle;
    if (o->finalized) return kNteInvalidParameter;  // fixed once made
    if (prop == kPropKeyUsage && value == kUsageSigning) {
      o->usage = value;
      return 0;
    }
    if (prop == kPropExportPolicy && value == kExportNever) {
      o->export_policy = value;
      return 0;
    }
    return kNteNotSupported;
  }

  SecStatus GetProperty(Handle obj, std::string_view prop, uint32_t* value) override {
    std::lock_guard lock(mu_);
    if (!provider(obj)) return kNteInvalidHandle;
    if (prop != kPropImplType) return kNteNotSupported;
    *value = kImplHardware;
    return 0;
  }

  SecStatus FinalizeKey(Handle key) override {
    std::lock_guard lock(mu_);
    Object* o = keyObject(key);
    if (!o) return kNteInvalidHandle;
    // Only what the TPM keeps: a signing key that never leaves it.
    if (o->finalized || o->usage != kUsageSigning || o->export_policy != kExportNever)
      return kNteNotSupported;
    ESYS_CONTEXT* esys = objects_.at(o->prov).channel->esys();
    Result<uint32_t> srk = signer::LoadSRK(*objects_.at(o->prov).channel);
    if (!srk) return kNteFail;
    TPM2B_SENSITIVE_CREATE sens{};
    TPM2B_PUBLIC in = signingTemplate();
    TPM2B_DATA outside{};
    TPML_PCR_SELECTION none{};
    EsysPtr<TPM2B_PRIVATE> out_priv;
    EsysPtr<TPM2B_PUBLIC> out_pub;
    TSS2_RC rc = Esys_Create(esys, *srk, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sens, &in,
                             &outside, &none, &out_priv, &out_pub, nullptr, nullptr, nullptr);
    if (rc != TSS2_RC_SUCCESS) return kNteFail;
    o->pub = *out_pub.p;
    o->priv = *out_priv.p;
    std::optional<std::string> file = marshal(*o);
    if (!file) return kNteFail;
    ::mkdir(folder_.c_str(), 0700);
    if (!WriteFileDurable(path(o->name), *file, 0600)) return kNteFail;
    o->finalized = true;
    return 0;
  }

  SecStatus ExportKey(Handle key, std::string_view blob_type, std::span<uint8_t> out,
                      uint32_t* written) override {
    std::lock_guard lock(mu_);
    Object* o = keyObject(key);
    if (!o || !o->finalized) return kNteInvalidHandle;
    if (blob_type != kBlobPublic) return kNteNotSupported;  // the private half stays in the TPM
    const TPMS_ECC_POINT& q = o->pub.publicArea.unique.ecc;
    std::optional<Bytes> x = fixed32(q.x), y = fixed32(q.y);
    if (!x || !y) return kNteFail;
    Bytes blob(std::begin(kPublicHeader), std::end(kPublicHeader));
    blob.insert(blob.end(), x->begin(), x->end());
    blob.insert(blob.end(), y->begin(), y->end());
    *written = static_cast<uint32_t>(blob.size());
    if (out.empty()) return 0;
    if (out.size() < blob.size()) return kNteInvalidParameter;
    std::ranges::copy(blob, out.begin());
    return 0;
  }

  SecStatus SignHash(Handle key, std::span<const uint8_t> digest, std::span<uint8_t> out,
                     uint32_t* written) override {
    std::lock_guard lock(mu_);
    Object* o = keyObject(key);
    if (!o || !o->finalized) return kNteInvalidHandle;
    if (digest.size() != 32) return kNteInvalidParameter;
    *written = 2 * kCoord;
    if (out.empty()) return 0;
    if (out.size() < 2 * kCoord) return kNteInvalidParameter;
    signer::TPMChannel& ch = *objects_.at(o->prov).channel;
    ESYS_CONTEXT* esys = ch.esys();
    Result<uint32_t> srk = signer::LoadSRK(ch);
    if (!srk) return kNteFail;
    FlushOnExit loaded(esys);
    TSS2_RC rc = Esys_Load(esys, *srk, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &o->priv,
                           &o->pub, &loaded.h);
    if (rc != TSS2_RC_SUCCESS) return kNteFail;
    TPM2B_DIGEST d{};
    d.size = 32;
    std::memcpy(d.buffer, digest.data(), 32);
    TPMT_SIG_SCHEME scheme{};
    scheme.scheme = TPM2_ALG_ECDSA;
    scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    TPMT_TK_HASHCHECK validation{};
    validation.tag = TPM2_ST_HASHCHECK;
    validation.hierarchy = TPM2_RH_NULL;
    EsysPtr<TPMT_SIGNATURE> sig;
    rc = Esys_Sign(esys, loaded.h, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &d, &scheme,
                   &validation, &sig);
    if (rc != TSS2_RC_SUCCESS) return kNteFail;
    std::optional<Bytes> r = fixed32(sig->signature.ecdsa.signatureR);
    std::optional<Bytes> s = fixed32(sig->signature.ecdsa.signatureS);
    if (!r || !s) return kNteFail;
    std::ranges::copy(*r, out.begin());
    std::ranges::copy(*s, out.begin() + kCoord);
    return 0;
  }

  SecStatus DeleteKey(Handle key) override {
    std::lock_guard lock(mu_);
    Object* o = keyObject(key);
    if (!o) return kNteInvalidHandle;
    if (o->finalized && ::unlink(path(o->name).c_str()) != 0) return kNteFail;
    objects_.erase(key);
    return 0;
  }

  SecStatus FreeObject(Handle obj) override {
    std::lock_guard lock(mu_);
    return objects_.erase(obj) == 1 ? 0 : kNteInvalidHandle;
  }

 private:
  Handle give(Object o) {
    Handle h = next_++;
    objects_.emplace(h, std::move(o));
    return h;
  }
  bool provider(Handle h) const {
    auto it = objects_.find(h);
    return it != objects_.end() && it->second.prov == 0;
  }
  Object* keyObject(Handle h) {
    auto it = objects_.find(h);
    if (it == objects_.end() || it->second.prov == 0 || !provider(it->second.prov)) return nullptr;
    return &it->second;
  }
  std::string path(std::string_view name) const {
    return folder_ + "/" + std::string(name) + std::string(kFileSuffix);
  }

  // The key file: the magic, then the marshalled public area and private blob.
  static std::optional<std::string> marshal(const Object& o) {
    uint8_t buf[sizeof(TPM2B_PUBLIC) + sizeof(TPM2B_PRIVATE)];
    size_t off = 0;
    if (Tss2_MU_TPM2B_PUBLIC_Marshal(&o.pub, buf, sizeof buf, &off) != TSS2_RC_SUCCESS ||
        Tss2_MU_TPM2B_PRIVATE_Marshal(&o.priv, buf, sizeof buf, &off) != TSS2_RC_SUCCESS)
      return std::nullopt;
    return std::string(kFileMagic) + std::string(reinterpret_cast<const char*>(buf), off);
  }
  static bool parse(std::string_view file, Object& o) {
    if (!file.starts_with(kFileMagic)) return false;
    file.remove_prefix(kFileMagic.size());
    const auto* b = reinterpret_cast<const uint8_t*>(file.data());
    size_t off = 0;
    return Tss2_MU_TPM2B_PUBLIC_Unmarshal(b, file.size(), &off, &o.pub) == TSS2_RC_SUCCESS &&
           Tss2_MU_TPM2B_PRIVATE_Unmarshal(b, file.size(), &off, &o.priv) == TSS2_RC_SUCCESS &&
           off == file.size() && o.pub.publicArea.type == TPM2_ALG_ECC &&
           (o.pub.publicArea.objectAttributes & TPMA_OBJECT_FIXEDTPM) != 0;
  }

  signer::TPMOpener open_;
  std::string folder_;
  std::mutex mu_;
  std::map<Handle, Object> objects_;
  Handle next_ = 1;
};

}  // namespace tpm_provider

std::shared_ptr<Provider> NewTPMProvider(signer::TPMOpener open, std::string folder) {
  return std::make_shared<tpm_provider::TPMProvider>(std::move(open), std::move(folder));
}

}  // namespace korvel::devkey
