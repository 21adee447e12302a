#include "control/keysource.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/gotext.h"
#include "crypto/secret.h"

namespace korvel::control {
namespace keysource {

class File final : public KeySource {
 public:
  explicit File(std::string path) : path_(std::move(path)) {}
  // The mode is checked on the open descriptor, which is then read: a file
  // swapped in after the check can't be read unchecked.
  Result<Bytes> AppKey(const Context&) const override {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(fmt::format("open {}: {}", path_, std::strerror(errno)));
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail(fmt::format("stat {}: {}", path_, std::strerror(errno)));
    if (st.st_mode & 077)
      return Fail(fmt::format("the key file {} is readable by group or others (mode {})", path_,
                              ModeText(st.st_mode & 0777)));
    Bytes out;
    // Sized once, so no copy of the key is left behind by a reallocation.
    out.reserve(static_cast<size_t>(st.st_size) + 1);
    uint8_t buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        crypto::Cleanse(out);
        crypto::Cleanse(std::span<uint8_t>(buf, sizeof buf));
        return Fail(fmt::format("read {}: {}", path_, std::strerror(err)));
      }
      if (n == 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    crypto::Cleanse(std::span<uint8_t>(buf, sizeof buf));
    return out;
  }

 private:
  std::string path_;
};

class Vault final : public KeySource {
 public:
  Result<Bytes> AppKey(const Context&) const override {
    return Fail("key vault: the Key Vault reader isn't part of this build");
  }
};

constexpr std::string_view kVaultSuffix = ".vault.azure.net";

bool VaultURLOK(std::string_view u) {
  if (!u.starts_with("https://")) return false;
  std::string_view host = u.substr(8);
  while (host.ends_with('/')) host.remove_suffix(1);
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

}  // namespace keysource

std::string ModeText(unsigned mode) {
  std::string out = "-";
  const char* rwx = "rwx";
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
  return std::shared_ptr<const KeySource>(std::make_shared<keysource::Vault>());
}

}  // namespace korvel::control
