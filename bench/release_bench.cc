// Verify of a 1 MiB edge manifest under an 8-key trust file, next to one
// bare Ed25519 verification of the same bytes (the signature by the first
// release key, and by the last one, which Verify reaches after failing the
// seven before it); and DownloadFile of 1 GiB from a file:// store (read,
// SHA-256, write, sync and rename), next to a bare OpenSSL SHA-256 of the
// same file, and Download into no file at all.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/sha256.h"
#include "crypto/key.h"
#include "releasemanifest/fetcher.h"
#include "releasetrust/trust.h"

namespace korvel::releasemanifest {
namespace {

crypto::PrivateKey Key() { return *crypto::PrivateKey::Generate(crypto::KeyType::kEd25519); }

struct Signed {
  std::vector<crypto::PrivateKey> keys;
  releasetrust::File trust;
  std::string body;
  Bytes first_sig, last_sig;

  Signed() {
    std::vector<Bytes> pubs;
    for (int i = 0; i < 8; ++i) {
      keys.push_back(Key());
      pubs.push_back(keys.back().Public().Raw());
    }
    Time now = korvel::Now();
    // Eight release keys; Build lists them again as rings keys after them.
    trust = *releasetrust::Build(1, now, now + std::chrono::days(30), pubs, {}, {},
                                 {std::string(40, 'A')});
    body = R"({"product":"korvel-edge","kind":"korvel-edge","version":"1.2.3","counter":4,)"
           R"("images":{"korvel-edge":"sha256:)" +
           std::string(64, 'a') + R"("},"notes":")";
    body += std::string(kMaxJsonBytes - body.size() - 2, 'x') + "\"}";
    first_sig = *keys.front().SignEd25519(AsBytes(body));
    last_sig = *keys.back().SignEd25519(AsBytes(body));
  }
};

const Signed& S() {
  static const Signed s;
  return s;
}

void BM_VerifyFirstKey(benchmark::State& st) {
  const Signed& s = S();
  std::string sig(AsText(s.first_sig));
  for (auto _ : st) benchmark::DoNotOptimize(Verify(s.body, sig, "", &s.trust, kKindEdge, false));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * s.body.size()));
}
BENCHMARK(BM_VerifyFirstKey);

void BM_VerifyLastKey(benchmark::State& st) {
  const Signed& s = S();
  std::string sig(AsText(s.last_sig));
  for (auto _ : st) benchmark::DoNotOptimize(Verify(s.body, sig, "", &s.trust, kKindEdge, false));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * s.body.size()));
}
BENCHMARK(BM_VerifyLastKey);

void BM_BareEd25519(benchmark::State& st) {
  const Signed& s = S();
  crypto::PublicKey pub = s.keys.front().Public();
  for (auto _ : st) benchmark::DoNotOptimize(pub.VerifyEd25519(AsBytes(s.body), s.first_sig));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * s.body.size()));
}
BENCHMARK(BM_BareEd25519);

constexpr int64_t kGiB = int64_t{1} << 30;

struct Big {
  std::filesystem::path dir;
  SiteNode sn{.Version = "1.2.3"};
  Big() {
    char tmpl[] = "/tmp/korvel-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    std::filesystem::create_directories(dir / "releases/site-node/1.2.3");
    std::ofstream out(dir / "releases/site-node/1.2.3/README.md", std::ios::binary);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
    Sha256Hasher h;
    for (int64_t n = 0; n < kGiB; n += static_cast<int64_t>(block.size())) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      h.Update(std::string_view(block.data(), block.size()));
    }
    // The readme's own limit is 1 MiB; the upstream table is emptied so that
    // the 16 GiB limit of a store file applies to it in this measurement.
    sn.Files["fcos-base-zip"] =
        FileEntry{.name = "README.md", .sha256 = HexEncode(h.Finish()), .size = kGiB};
  }
  ~Big() { std::filesystem::remove_all(dir); }
};

const Big& TheBig() {
  static const Big b;
  return b;
}

Fetcher BigFetcher(const Big& b) {
  Fetcher f{.Store = "file://" + b.dir.string()};
  f.upstream = UpstreamTable{};
  return f;
}

void BM_DownloadFile1GiB(benchmark::State& st) {
  const Big& b = TheBig();
  Fetcher f = BigFetcher(b);
  std::string out = (b.dir / "out").string();
  for (auto _ : st) {
    Status s = f.DownloadFile(Context::Background().WithTimeout(std::chrono::minutes(5)), b.sn,
                              "fcos-base-zip", out);
    if (!s) st.SkipWithError(s.error().text().c_str());
    std::filesystem::remove(out);
  }
  st.SetBytesProcessed(st.iterations() * kGiB);
}
BENCHMARK(BM_DownloadFile1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Download1GiBNoFile(benchmark::State& st) {
  const Big& b = TheBig();
  Fetcher f = BigFetcher(b);
  for (auto _ : st) {
    Status s = f.Download(Context::Background().WithTimeout(std::chrono::minutes(5)), b.sn,
                          "fcos-base-zip", [](std::string_view) { return Ok(); });
    if (!s) st.SkipWithError(s.error().text().c_str());
  }
  st.SetBytesProcessed(st.iterations() * kGiB);
}
BENCHMARK(BM_Download1GiBNoFile)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BareSha256File1GiB(benchmark::State& st) {
  const Big& b = TheBig();
  std::string path = (b.dir / "releases/site-node/1.2.3/README.md").string();
  std::vector<char> buf(1 << 20);
  for (auto _ : st) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) EVP_DigestUpdate(c, buf.data(), n);
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(c, md, &len);
    EVP_MD_CTX_free(c);
    std::fclose(f);
    benchmark::DoNotOptimize(md);
  }
  st.SetBytesProcessed(st.iterations() * kGiB);
}
BENCHMARK(BM_BareSha256File1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace korvel::releasemanifest
