/*
 * Fetches a secret's bytes from a local file or from Azure Key Vault, behind one interface. The
 * factories do no reading: FileKey only stores the path, and NewKeyVaultKey checks the form of its
 * inputs and wires up a token source. A missing file or a refused request therefore shows up only
 * when AppKey is called. Neither source stores the key between calls: the file is reopened, and
 * the vault is asked again with a token from the shared token source.
 */
#include "bugintake/github/keysource.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/describe.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "crypto/secret.h"
#include "net/client.h"
#include "signer/escrow/imds_token.h"

namespace korvel::github {
namespace keysource {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

class File final : public KeySource {
 public:
  explicit File(std::string path) : path_(std::move(path)) {}
  // The mode is checked on the open descriptor, which is then read: a file
  // swapped in after the check can't be read unchecked.
  Result<Bytes> AppKey(const Context&) const override {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(fmt::format("open {}: {}", path_, std::strerror(errno)));
    // Closes the descriptor on every return below, including the refusals.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail(fmt::format("stat {}: {}", path_, std::strerror(errno)));
    // 077 masks the group and other bits: 0600 & 077 is 0 and passes, 0640 & 077 is 040 and is
    // refused.
    if (st.st_mode & 077)
      return Fail(fmt::format("the key file {} is readable by group or others (mode {})", path_,
                              ModeText(st.st_mode & 0777)));
    Bytes out;
    // Sized once, so no copy of the key is left behind by a reallocation.
    out.reserve(static_cast<size_t>(st.st_size) + 1);
    uint8_t buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // A signal that arrives before any data is read isn't an error, so the read is retried.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, since the calls before the message is built may change errno.
        int err = errno;
        crypto::Cleanse(out);
        crypto::Cleanse(std::span<uint8_t>(buf, sizeof buf));
        return Fail(fmt::format("read {}: {}", path_, std::strerror(err)));
      }
      // End of file. An empty file gives empty bytes, not an error.
      if (n == 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    // The stack buffer still holds key bytes after the last read.
    crypto::Cleanse(std::span<uint8_t>(buf, sizeof buf));
    return out;
  }

 private:
  std::string path_;
};

// The leading dot makes the suffix match only at a label boundary.
constexpr std::string_view kVaultSuffix = ".vault.azure.net";
constexpr std::string_view kVaultResource = "https://vault.azure.net";
constexpr size_t kVaultAnswerMax = 64 * 1024;

struct SecretAnswer {
  std::string value;
};
BOOST_DESCRIBE_STRUCT(SecretAnswer, (), (value))

bool VaultURLOK(std::string_view u) {
  if (!u.starts_with("https://")) return false;
  std::string_view host = u.substr(8);
  while (host.ends_with('/')) host.remove_suffix(1);
  // The size test refuses a bare suffix with no vault name before it.
  if (!host.ends_with(kVaultSuffix) || host.size() == kVaultSuffix.size()) return false;
  std::string_view name = host.substr(0, host.size() - kVaultSuffix.size());
  for (char ch : name)
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-')) return false;
  return true;
}

bool SecretNameOK(std::string_view s) {
  if (s.empty() || s.size() > 127) return false;
  for (char ch : s)
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-')) return false;
  return true;
}

// One path segment: everything but the unreserved characters is escaped.
std::string PathEscape(std::string_view s) {
  std::string out;
  // Unsigned, so a byte above 0x7F is a valid isalnum argument and prints as two hex digits. "a/b"
  // becomes "a%2Fb".
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~')
      out += static_cast<char>(ch);
    else
      out += fmt::format("%{:02X}", ch);
  }
  return out;
}

}  // namespace keysource

std::string ModeText(unsigned mode) {
  std::string out = "-";
  const char* rwx = "rwx";
  // Bit 8 is the owner's read and bit 0 the others' execute; (8 - i) % 3 cycles through r, w, x.
  // 0640 sets bits 8, 7 and 5, giving "-rw-r-----".
  for (int i = 8; i >= 0; --i) out += (mode & (1u << i)) ? rwx[(8 - i) % 3] : '-';
  return out;
}

std::shared_ptr<const KeySource> FileKey(std::string path) {
  return std::make_shared<keysource::File>(std::move(path));
}

Result<std::shared_ptr<const KeySource>> NewKeyVaultKey(std::string_view vault_url,
                                                        std::string_view secret,
                                                        std::string_view client_id) {
  if (!keysource::VaultURLOK(vault_url))
    return Fail(fmt::format("bugintake: vault_url {} isn't https://<name>.vault.azure.net",
                            Quote(vault_url)));
  if (!keysource::SecretNameOK(secret))
    return Fail(fmt::format("bugintake: {} isn't a Key Vault secret name", Quote(secret)));
  if (client_id.empty())
    return Fail("bugintake: the Key Vault key needs the managed identity's client_id");
  std::string host(vault_url.substr(8));
  while (host.ends_with('/')) host.pop_back();
  // HTTP stays null here, so AppKey builds its own client on each call.
  auto k = std::make_shared<KeyVaultKey>();
  k->VaultURL = "https://" + host;
  k->Secret = std::string(secret);
  k->Token = std::make_shared<signer::IMDSToken>(std::string(client_id),
                                                 std::string(keysource::kVaultResource));
  return std::shared_ptr<const KeySource>(std::move(k));
}

Result<Bytes> KeyVaultKey::AppKey(const Context& ctx) const {
  std::string bearer = KORVEL_TRY(Token->Token(ctx));
  std::shared_ptr<const net::HttpClient> http = HTTP;
  if (!http)
    http = std::make_shared<net::HttpClient>(net::ClientOptions{
        .base_url = VaultURL, .timeout = std::chrono::seconds(20), .no_proxy = true});
  // No version follows the name, which asks Key Vault for the current one. The escaping matters
  // for a KeyVaultKey filled in directly, whose Secret hasn't passed SecretNameOK.
  net::ClientRequest req{.path = "/secrets/" + keysource::PathEscape(Secret) + "?api-version=7.4",
                         .read_at_most = keysource::kVaultAnswerMax};
  req.headers.Set("Authorization", "Bearer " + bearer);
  crypto::Cleanse(bearer);
  Result<net::Response> resp = http->Do(ctx, req);
  if (!resp) return Fail(resp.error());
  std::string& body = resp->body;
  // Clears the referenced string on every way out. The returned Bytes are built before the
  // destructors run, so they are a complete copy.
  struct Wipe {
    std::string& s;
    ~Wipe() { crypto::Cleanse(s); }
  } wipe{body};
  if (resp->status != 200)
    return Fail(fmt::format("key vault: secret {}: HTTP {}", Secret, resp->status));
  keysource::SecretAnswer a;
  Status st = json::Unmarshal(body, &a);
  // Set up before the result is checked, so a value left by a failed decode is cleared as well.
  Wipe wipe_value{a.value};
  if (!st || a.value.empty()) return Fail(fmt::format("key vault: secret {}: no value", Secret));
  return Bytes(a.value.begin(), a.value.end());
}

}  // namespace korvel::github
