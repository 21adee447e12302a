// Feeds outside bytes to the reader of the predecessor's export directory.
// The harness holds one export as the predecessor's exporter writes it; the
// first byte picks one of its files (or, past the last, manifest.json), the
// rest replaces that file, and the manifest is written again with the
// replaced file's hash, so the reading gets past the hash check into the
// file's own decoding. An export that reads lists exactly the manifest's
// files, each with the hash it carries.
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "base/json.h"
#include "harness.h"
#include "importv0/export.h"
#include "importv0/testing/export_gen.h"

namespace {

using namespace korvel;

struct Template {
  std::map<std::string, std::string> files;
  std::string slug, format, backup_tag, import_ref;
};

const Template& TheExport() {
  static const Template* t = [] {
    importv0::testing::ExportGen g("acme", "10.8.0.0/16");
    g.AddDevice("10.8.0.5");
    g.AddDevice("10.8.0.6", "server", "active", "", false);
    auto* out = new Template{g.Files(), g.slug, g.format,
                             g.backup_tag.value_or("pre-korvel-" + g.slug), g.import_ref};
    return out;
  }();
  return *t;
}

bool Same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

void Put(const std::filesystem::path& path, std::string_view body) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << body;
}

}  // namespace

KORVEL_FUZZ_TARGET(v0export) {
  if (size == 0) return 0;
  const Template& t = TheExport();
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t pick = data[0] % (t.files.size() + 1);
  namespace fs = std::filesystem;
  static const fs::path dir =
      fs::temp_directory_path() / ("korvel-fuzz-v0export-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);

  std::map<std::string, std::string> files = t.files;
  if (pick < files.size()) std::next(files.begin(), pick)->second = std::string(body);
  std::string listed = "{";
  for (const auto& [name, content] : files) {
    Put(dir / name, content);
    if (listed.size() > 1) listed += ',';
    json::AppendQuoted(listed, name);
    listed += ":\"" + importv0::sha(content) + "\"";
  }
  listed += '}';
  const std::string manifest =
      pick < files.size()
          ? R"({"format":")" + t.format + R"(","exporter_version":"0.9.1","org_slug":")" + t.slug +
                R"(","exported_at":"2026-12-01T10:00:00Z","backup_tag":")" + t.backup_tag +
                R"(","import_key_ref":")" + t.import_ref + R"(","files":)" + listed + "}"
          : std::string(body);
  Put(dir / "manifest.json", manifest);

  Result<importv0::Export> e = importv0::Read(dir.string());
  fs::remove_all(dir, ec);
  if (!e) return 0;
  if (e->Manifest.files.size() != files.size()) __builtin_trap();
  for (const auto& [name, hash] : e->Manifest.files) {
    auto it = files.find(name);
    if (it == files.end() || !Same(importv0::sha(it->second), hash)) __builtin_trap();
  }
  fuzz::Reached("v0 export read");
  return 0;
}
